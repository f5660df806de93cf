// What zelctl send refuses, and how it says so: cansend forms the adapter cannot carry are
// named as such; text cansend itself refuses is refused too. Nothing is connected for them.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_prefix.h"
#include "zelctl/message_text.h"

namespace zel::ctl {
namespace {

struct Refusal {
  const char* protocol;
  const char* text;
  const char* says;  // part of the reason given
};

constexpr Refusal kRefusals[] = {
    {"CAN", "123#R", "remote frames (ID#R) are not supported by the adapter"},
    {"CAN", "123#R4", "remote frames (ID#R) are not supported by the adapter"},
    {"CAN", "12345678#r", "remote frames (ID#R) are not supported by the adapter"},
    {"J1939", "18FEF121#R", "remote frames (ID#R) are not supported by the adapter"},
    {"CAN", "123##1112233", "CAN FD frames (ID##FLAGS DATA) are not supported by the adapter"},
    {"J1939", "18FEF121##0", "CAN FD frames (ID##FLAGS DATA) are not supported by the adapter"},
    {"CAN", "123#11 22", "blanks are not allowed in ID#DATA"},
    {"J1939", "18FEF121#01 02", "blanks are not allowed in ID#DATA"},
    {"CAN", "123#1", "expected ID#DATA"},
    {"CAN", "123", "expected ID#DATA"},
    {"CAN", "1234#11", "3 hex digits (11-bit) or 8 (29-bit)"},
};

TEST(SendRefusalsTest, ParserNamesWhatIsWrong) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(std::string(r.protocol) + " " + r.text);
    Protocol protocol;
    ASSERT_TRUE(ParseProtocol(r.protocol, protocol));
    std::vector<uint8_t> message;
    std::string error;
    EXPECT_FALSE(ParseMessage(protocol, r.text, message, error));
    EXPECT_NE(error.find(r.says), std::string::npos) << error;
  }
  // Still accepted: '.' between bytes (as cansend), and blanks where they are not cansend's
  // form (J1708 bytes).
  struct Accepted {
    Protocol protocol;
    const char* text;
  } accepted[] = {{Protocol::kCan, "123#11.22"}, {Protocol::kCan, "123#"},
                  {Protocol::kJ1708, "80 01 02"}};
  for (const Accepted& a : accepted) {
    std::vector<uint8_t> message;
    std::string error;
    EXPECT_TRUE(ParseMessage(a.protocol, a.text, message, error)) << a.text << ": " << error;
  }
}

// zelctl itself, with no adapter and no server: each refusal ends with 2 and the reason,
// before anything is connected (a connect would fail differently in an empty prefix).
TEST(SendRefusalsTest, ZelctlRefusesBeforeConnecting) {
  test::TempPrefix prefix;
  const std::filesystem::path zelctl =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelctl";
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(std::string(r.protocol) + " " + r.text);
    const std::string command =
        "'" + zelctl.string() + "' send " + r.protocol + " '" + r.text + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << out;
  }
  // Nothing was started: the prefix's runtime directory holds no objects.
  std::error_code error;
  EXPECT_TRUE(!std::filesystem::exists(prefix.RuntimeRoot(), error) ||
              std::filesystem::is_empty(prefix.RuntimeRoot(), error));
}

}  // namespace
}  // namespace zel::ctl
