// The information report (command 702) of a CAN and of a J1939 client, line by line: each
// value as the same commands give it through the library, and the adapter's own identity.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/surface/report_text.h"
#include "e2e/e2e_harness.h"

namespace zel::test {
namespace {

// Reads the whole file in binary mode, so the report's line endings reach SplitLines exactly as
// written. A file that cannot be opened yields no characters, and the size comparison below then
// fails.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Compares whole lines exactly, trailing spaces included. The expected strings below therefore
// keep the report's trailing space after each byte.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Report, LineByLineForACanAndAJ1939Client) {
  // Each protocol gets its own SimulatedSystem, so the J1939 pass starts with no client left over
  // from the CAN pass.
  for (const char* protocol : {"CAN", "J1939"}) {
    SCOPED_TRACE(protocol);
    SimulatedSystem system;
    ASSERT_TRUE(system.Ready()) << system.Error();
    Rp1210Library& lib = system.Lib();
    const bool can = std::string(protocol) == "CAN";
    const int16_t id = lib.ClientConnect(0, 1, protocol, 0, 0, 0);
    ASSERT_TRUE(id >= 0 && id <= 15) << id;

    ReportValues v;
    // Every command must answer 0; the command number is streamed into the failure message so a
    // failing one can be told apart.
    auto command = [&](int16_t number, void* data, int16_t size) {
      EXPECT_EQ(lib.SendCommand(number, id, static_cast<char*>(data), size), 0) << number;
    };
    // The values are taken through the same commands the report uses. ExpectedReport can then
    // build the text from what the library itself returned.
    command(250, v.serial, 4);
    command(251, v.dateSerial, 10);
    command(209, v.linkStatus, 7);
    command(210, &v.busStatus, 1);
    char version[256] = {};
    command(301, version, sizeof version);
    v.versionText = version;
    ASSERT_EQ(lib.GetHardwareStatus(id, reinterpret_cast<char*>(v.hardwareStatus), 16, 0), 0);
    // Only a CAN client reads the bit timing. For J1939 the report must lack that line, as checked
    // at the end.
    if (can) command(514, v.bitTiming, 2);

    // The report lands in the current directory.
    const auto oldDirectory = std::filesystem::current_path();
    // 702 writes ZELINFO.TXT into the working directory, so the test switches to the prefix and
    // restores the old directory right after.
    std::filesystem::current_path(system.Prefix());
    command(702, nullptr, 0);
    std::filesystem::current_path(oldDirectory);

    const auto lines = SplitLines(ReadFile(system.Prefix() + "/ZELINFO.TXT"));
    const auto expected = SplitLines(ExpectedReport(v, can));
    // Asserting equal sizes first keeps expected[i] in range in the loop below.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;

    // What the simulated adapter is, independently of the commands above.
    EXPECT_TRUE(Contains(lines, "ZEL 32 Bit Serial Number: 00 12 AB FF "));
    EXPECT_TRUE(Contains(lines, "1) Serial Link Present and Functioning"));
    EXPECT_TRUE(Contains(lines, "2) CAN Link Present Error Active"));
    EXPECT_TRUE(Contains(lines, "Application Firmware Version #: 2.4"));
    EXPECT_TRUE(Contains(lines, "     Bit 0: ZEL Present"));
    EXPECT_TRUE(Contains(lines, "     Current Number of clients: 1"));
    EXPECT_TRUE(Contains(lines, can ? "Current Number of CAN clients: 1"
                                    : "     Current Number of J1939 clients: 1"));
    // EXPECT_EQ against `can`: the line must be present for CAN and absent for J1939.
    EXPECT_EQ(Contains(lines, "ZEL CAN Bit Time Registers: 01 2F "), can);
    EXPECT_EQ(lib.ClientDisconnect(id), 0);
  }
}

}  // namespace
}  // namespace zel::test
