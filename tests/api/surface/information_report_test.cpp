// The information report without an adapter: a connection client that is not connected has
// every request refused, so the report shows zeros and the texts for state 0; and the file
// rules (replaced anew, never written through a symbolic link).

#include "api/surface/information_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/surface/report_text.h"
#include "common/protocol_kind.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class ReportTest : public ::testing::Test {
 protected:
  test::TempPrefix prefix;
  std::string path = prefix.Path() + "/ZELINFO.TXT";
  // Attached to a fresh block, without a client: every request answers an error.
  ClientConnectMgr mgr;
};

TEST_F(ReportTest, EveryRequestFailingGivesZerosForJ1939) {
  WriteInformationReport(mgr, kind::kJ1939, path.c_str());
  const auto lines = test::SplitLines(ReadFile(path));
  const auto expected = test::SplitLines(test::ExpectedReport({}, false));
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
  // Spot checks of what the line table asks for, independent of the expected text above.
  EXPECT_EQ(lines[2], "ZEL 32 Bit Serial Number: 00 00 00 00 ");
  EXPECT_EQ(lines[10], "1) Serial Link Not Present");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "J1850 (Bytes 8 - 9): Not Present");
  EXPECT_EQ(lines.back(), "");
}

TEST_F(ReportTest, CanClientEndsWithTheBitTimeRegisters) {
  WriteInformationReport(mgr, kind::kCan, path.c_str());
  const std::string text = ReadFile(path);
  EXPECT_EQ(text, test::ExpectedReport({}, true));
  const std::string tail =
      "J1850 (Bytes 8 - 9): Not Present\r\n\r\n"
      "ZEL CAN Bit Time Registers: 00 00 \r\n\r\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(ReportTest, ASecondReportReplacesTheFirst) {
  std::ofstream(path) << std::string(20000, 'z');
  WriteInformationReport(mgr, kind::kJ1708, path.c_str());
  EXPECT_EQ(ReadFile(path), test::ExpectedReport({}, false));
}

TEST_F(ReportTest, ASymbolicLinkAtTheNameIsNotFollowed) {
  const std::string target = prefix.Path() + "/precious";
  std::ofstream(target) << "keep me";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  WriteInformationReport(mgr, kind::kJ1939, path.c_str());
  EXPECT_EQ(ReadFile(target), "keep me");
  // A dangling link is not followed into a new file either.
  ASSERT_EQ(unlink(target.c_str()), 0);
  WriteInformationReport(mgr, kind::kJ1939, path.c_str());
  struct stat st {};
  EXPECT_NE(stat(target.c_str(), &st), 0);
}

TEST_F(ReportTest, AFifoAtTheNameDoesNotBlock) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  WriteInformationReport(mgr, kind::kJ1939, path.c_str());
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace zel
