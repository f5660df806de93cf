// The functions of the later API revisions through the real library, where no adapter is
// needed: error texts with sub-codes, and the refusals without a client. With an adapter they
// are exercised by the end-to-end client written the later way (tests/e2e/later_client.py).

#include <gtest/gtest.h>

#include <cstring>

#include "api/surface/rp1210_library.h"
#include "support/temp_prefix.h"

namespace zel::test {
namespace {

class LaterFunctionsTest : public ::testing::Test {
 protected:
  TempPrefix prefix;
  Rp1210Library library;
  void SetUp() override { ASSERT_TRUE(library.Loaded()) << library.Error(); }
};

TEST_F(LaterFunctionsTest, LastErrorTextsCoverTheLaterCodes) {
  struct Case {
    int16_t code;
    int16_t result;
    const char* text;
  };
  const Case cases[] = {
      {129, 0, "The client ID is not valid."},
      {-142, 0, "The interface hardware is not connected."},
      {454, 0, "The CAN baud rate requested is not supported by the adapter."},
      {456, 0, "The J1708 baud rate requested is not supported by the adapter."},
      {457, 0, "The J1939 baud rate requested is not supported by the adapter."},
      {600, 0, "The Ioctl ID is not supported."},
      {-601, 0, "A required parameter was NULL."},
      {455, 154, "The error code could not be identified."},
      {208, 154, "The error code could not be identified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    char text[128];
    std::memset(text, 'x', sizeof text);
    int32_t subCode = 77;
    EXPECT_EQ(library.GetLastErrorMsg(c.code, &subCode, text, 3), c.result);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(subCode, -1);  // client 3 has never answered an error
    EXPECT_LE(std::strlen(text), 80u);
  }
  // The RP1210A function keeps its table: the later codes have no text there.
  char text[128];
  EXPECT_EQ(library.GetErrorMsg(454, text), 154);
}

TEST_F(LaterFunctionsTest, WithoutAClientTheyAnswerInvalidClient) {
  char a[17], b[17], c[17];
  EXPECT_EQ(library.ReadDetailedVersion(0, a, b, c), ERR_INVALID_CLIENT_ID);
  EXPECT_EQ(library.ReadDetailedVersion(-1, a, b, c), ERR_INVALID_CLIENT_ID);
  ZEL_SCONFIG_LIST list{0, nullptr};
  EXPECT_EQ(library.Ioctl(16, RP1210_GET_CONFIG, &list, nullptr), ERR_INVALID_CLIENT_ID);
}

}  // namespace
}  // namespace zel::test
