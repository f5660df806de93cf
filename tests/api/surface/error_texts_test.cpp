// Error texts, version texts and the export table, through the real library.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/surface/rp1210_library.h"
#include "support/temp_prefix.h"

namespace zel::test {
namespace {

// Members are built in declaration order, so the prefix exists before the library object, and the
// library is destroyed first.
class LibraryTest : public ::testing::Test {
 protected:
  TempPrefix prefix;
  Rp1210Library library;
  void SetUp() override { ASSERT_TRUE(library.Loaded()) << library.Error(); }
};

// The code passed in, the value GetErrorMsg must return, and the text it must write.
struct ErrorCase {
  int16_t code;
  int16_t result;
  const char* text;
};

TEST_F(LibraryTest, ErrorTextsAndCodesWithoutText) {
  // Each code without a text returns 154 and writes this string.
  constexpr const char* kUnknown = "The error code could not be identified.";
  const ErrorCase cases[] = {
      {128, 0, "DLL was not initialized."},
      {129, 0, "The client ID is not valid."},
      {-129, 0, "The client ID is not valid."},  // as RP1210_ReadMessage answers it
      {149, 0, "You can only have one client connected in Raw mode at any given time."},
      {150, 0, "You can only have one client connected in Raw mode at any given time."},
      {162, 0, "Indicates hardware status has changed."},
      {202, 0, "A required INI file was not located"},  // no full stop
      {204, 0, "A required INI file section was not found"},
      {229, 0, "The J1939 address is no longer valid"},
      {232, 0, "Multiple J1939 clients must use same packetizing methods."},
      {315, 0, "The data firmware download file was not found."},
      {443, 0, "The driver software and the communication adapter firmware is not compatible."},
      {453, 0, "The communication adapter has been detected but is not responding."},
      {-453, 0, "The communication adapter has been detected but is not responding."},
      {208, 154, kUnknown},  // produced by the port-list check, yet without a text
      {-208, 154, kUnknown},
      {203, 154, kUnknown},
      {0, 154, kUnknown},
      {127, 154, kUnknown},
      {163, 154, kUnknown},
      {199, 154, kUnknown},
      {454, 154, kUnknown},
      {-32768, 154, kUnknown},
      {32767, 154, kUnknown},
  };
  for (const ErrorCase& c : cases) {
    char buffer[128];
    // Filling with 'x' means EXPECT_STREQ passes only if the library wrote the whole text and its
    // terminator.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(library.GetErrorMsg(c.code, buffer), c.result) << c.code;
    EXPECT_STREQ(buffer, c.text) << c.code;
  }
}

TEST_F(LibraryTest, ExactlyTheListedCodesHaveTexts) {
  // 66 codes from 128 to 453 and our three of the connect (480 to 482), each also answered
  // when negated.
  int withText = 0;
  // Tries all 65536 int16 values; a return of 0 marks a code that has a text.
  for (int code = -32768; code <= 32767; ++code) {
    char buffer[128];
    if (library.GetErrorMsg(static_cast<int16_t>(code), buffer) == 0) {
      ++withText;
      const int magnitude = code < 0 ? -code : code;
      EXPECT_TRUE((magnitude >= 128 && magnitude <= 453) || (magnitude >= 480 && magnitude <= 482))
          << code;
      EXPECT_LE(std::strlen(buffer), 80u) << code;
    }
  }
  // 66 + 3 = 69 codes, each answered both positive and negated, gives 138.
  EXPECT_EQ(withText, 2 * 69);
}

TEST_F(LibraryTest, LongestTextFillsEightyOneBytes) {
  char buffer[100];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(library.GetErrorMsg(151, buffer), 0);
  EXPECT_EQ(std::strlen(buffer), 80u);
  // 80 characters plus the terminator fill bytes 0 to 80, so byte 81 must still be untouched.
  EXPECT_EQ(buffer[81], 'x');
}

TEST_F(LibraryTest, ReadVersionCopiesTheCharactersOnly) {
  char a[8], b[8], c[8], d[8];
  // Seven 'x' and a terminator per buffer; since ReadVersion writes no terminator, the 'x' left
  // after its characters stay visible, so "26xxxxx" means exactly two characters were written.
  for (char* buffer : {a, b, c, d}) std::memset(buffer, 'x', 7), buffer[7] = '\0';
  library.ReadVersion(a, b, c, d);
  EXPECT_STREQ(a, "2xxxxxx");
  EXPECT_STREQ(b, "26xxxxx");
  EXPECT_STREQ(c, "2xxxxxx");
  EXPECT_STREQ(d, "0xxxxxx");
}

// Nothing but the RP1210A functions and the message-window extension is reachable (the
// names are those of internal functions that the library does contain).
TEST_F(LibraryTest, InternalsAreNotExported) {
  // RTLD_NOLOAD returns a handle only to the library already loaded by the fixture, so the lookups
  // probe that same image.
  void* handle = dlopen(Rp1210Library::DefaultPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  for (const char* name : {"_ZN3zel13LibraryAttachEv", "_ZN3zel12CheckIniFileEv",
                           "_ZN3zel8platform12SharedMemory6ExistsEPKc", "DllMain"}) {
    EXPECT_EQ(dlsym(handle, name), nullptr) << name;
  }
  // Balances the reference that dlopen added.
  dlclose(handle);
}

}  // namespace
}  // namespace zel::test
