// zelctl against the simulated adapter: each command as a user runs it, in the test's prefix.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"

namespace zel::test {
namespace {

using sim::BusMessage;
using sim::BusProtocol;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// Each test gets a fresh SimulatedSystem; SetUp stops the test at once if it is not ready.
class ZelctlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(system.Ready()) << system.Error(); }
  // zelctl with `arguments`, run in the prefix directory; standard error is dropped.
  std::string Zelctl(const std::string& arguments, int* exitCode) {
    // `arguments` is pasted into the shell line unquoted, so it splits into words as a shell
    // would; only the two paths are single-quoted.
    return RunCommand("cd '" + system.Prefix() + "' && '" + BinDirectory() + "/zelctl' " +
                          arguments + " 2>/dev/null",
                      exitCode);
  }
  SimulatedSystem system;
};

TEST_F(ZelctlTest, SendPutsTheMessageOnTheBus) {
  struct Case {
    const char* arguments;
    BusMessage expected;
  };
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t j1708[] = {0x80, 0x54, 0x01};
  const uint8_t can[] = {0xDE, 0xAD};
  const uint8_t dm[] = {0x00, 0xEE, 0x00};
  // 18FEF121 splits into priority 6 (top bits, 0x18 >> 2), PGN FEF1 and SA 21. PF FE is at least
  // F0, so it is PDU2 and the destination is FF. In 18EA0021, PF EA is below F0, so PS 00 is the
  // destination and the PGN is EA00.
  const Case cases[] = {
      {"send J1939 18FEF121#0102030405060708", BusMessage::J1939(0xFEF1, 6, 0x21, 0xFF, data, 8)},
      // PDU1: the PS byte is the destination.
      {"send j1939 18EA0021#00EE00", BusMessage::J1939(0xEA00, 6, 0x21, 0x00, dm, 3)},
      {"send J1708 80#5401", BusMessage::J1708(j1708, 3)},
      {"send CAN 123#DEAD", BusMessage::Can(false, 0x123, can, 2)},
      {"send CAN 18DA00F1#DEAD", BusMessage::Can(true, 0x18DA00F1, can, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    int code = -1;
    const std::string out = Zelctl(c.arguments, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("sent "), std::string::npos) << out;
    // Only the last transmitted message of that protocol is compared. Describe renders both
    // messages as text, so a mismatch prints readably.
    const auto sent = TransmittedOf(system.Sim(), c.expected.protocol);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Describe(sent.back()), Describe(c.expected));
  }
  // Refused before anything is connected.
  int code = 0;
  // `code` starts at 0, so EXPECT_NE only passes if the run really reported a nonzero exit.
  Zelctl("send J1939 nonsense", &code);
  EXPECT_NE(code, 0);
  Zelctl("send CAN 123#001122334455667788", &code);  // nine bytes
  EXPECT_NE(code, 0);
}

TEST_F(ZelctlTest, MonitorPrintsCandumpLines) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t j1708[] = {0x80, 0x54, 0x01};
  const uint8_t can[] = {0xCA, 0xFE};
  auto& sim = system.Sim();
  // The three generators keep J1939, J1708 and CAN traffic on the simulated buses for the whole
  // test, so every monitor run below has messages to print.
  sim.AddGenerator(BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, data, 8), 20, 0, sim.NowMs());
  sim.AddGenerator(BusMessage::J1708(j1708, 3), 20, 0, sim.NowMs());
  sim.AddGenerator(BusMessage::Can(false, 0x321, can, 2), 20, 0, sim.NowMs());
  struct Case {
    const char* arguments;
    size_t lines;
    const char* tail;  // regular expression of the line after its time stamp
  };
  const Case cases[] = {
      {"monitor J1939 -n 3", 3, " J1939 18FEF100#0102030405060708"},
      {"monitor J1939 --count 2 --j1939", 2,
       " J1939 PGN 0FEF1 P6 SA 00 DA FF \\[8\\] 01 02 03 04 05 06 07 08"},
      // J1708 is no CAN: its own view, which log2asc and python-can do not take for frames.
      {"monitor J1708 -n 2", 2, " J1708 MID 80 \\[2\\] 54 01"},
      // A CAN client sees every frame of the CAN bus, the J1939 ones included.
      {"--device 1 monitor CAN -n 4", 4, " CAN (321#CAFE|18FEF100#0102030405060708)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    int code = -1;
    const auto lines = Lines(Zelctl(c.arguments, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines.size(), c.lines);
    // Seconds since the epoch, as candump -l writes them.
    const std::regex form(std::string("\\(\\d{10}\\.\\d{6}\\)") + c.tail);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  }
  int code = -1;
  // A run bounded by time prints a number of lines that depends on timing, so only at least one is
  // required.
  const auto lines = Lines(Zelctl("monitor J1939 --duration 0.5", &code));
  EXPECT_EQ(code, 0);
  EXPECT_GE(lines.size(), 1u);
}

TEST_F(ZelctlTest, StatusAndReport) {
  int code = -1;
  const std::string status = Zelctl("status", &code);
  EXPECT_EQ(code, 0) << status;
  for (const char* text :
       {"Library version 2.26, API version 2.0", "Application Firmware Version #: 2.4",
        "Serial number: 0012ABFF", "Date serial number: 2024061107",
        "adapter present (external device), 1 clients", "J1939  clients 1, link active"}) {
    EXPECT_NE(status.find(text), std::string::npos) << text << "\n" << status;
  }
  const std::string report = Zelctl("report --protocol CAN", &code);
  EXPECT_EQ(code, 0) << report;
  for (const char* text : {"ZEL Information File\n", "ZEL 32 Bit Serial Number: 00 12 AB FF \n",
                           "API Version: 2.0\n", "ZEL CAN Bit Time Registers: 01 2F \n"}) {
    EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
  }
  // The report text must use '\n' line endings only.
  EXPECT_EQ(report.find('\r'), std::string::npos);
}

// An Intel HEX file of `records` data records of 16 bytes and the end record.
void WriteHexFile(const std::string& path, int records) {
  std::ofstream file(path, std::ios::binary);
  for (int r = 0; r < records; ++r) {
    const int address = r * 16;
    // Holds the count (16), the address high and low bytes and record type 0, followed by 16 data
    // bytes valued r+i.
    uint8_t bytes[20] = {16, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0};
    // The type byte is 0 and so adds nothing to the sum. For r = 1: 16 + 0 + 16 + (1 + ... + 16) =
    // 168 = 0xA8, and the checksum is 0x100 - 0xA8 = 0x58.
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    for (int i = 0; i < 16; ++i) {
      bytes[4 + i] = static_cast<uint8_t>(r + i);
      sum += bytes[4 + i];
    }
    char line[64];
    // The line is ':' plus 40 hex digits, 2 checksum digits and CRLF: 45 characters plus NUL,
    // which fits in 64.
    int n = std::snprintf(line, sizeof line, ":");
    for (uint8_t b : bytes) n += std::snprintf(line + n, sizeof line - n, "%02X", b);
    std::snprintf(line + n, sizeof line - n, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    file << line;
  }
  // The end-of-file record follows the data records.
  file << ":00000001FF\r\n";
}

TEST_F(ZelctlTest, FlashDownloadsTheFirmware) {
  const std::string hex = system.Prefix() + "/app.hex";
  WriteHexFile(hex, 40);
  int code = -1;
  const std::string out = Zelctl("flash '" + hex + "'", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("firmware downloaded"), std::string::npos) << out;
  // The 40 data records plus the end record give at least 41 records received by the simulated
  // adapter.
  EXPECT_GE(system.Sim().Snapshot().firmwareRecords, 41u);
}

}  // namespace
}  // namespace zel::test
