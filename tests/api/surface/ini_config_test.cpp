// The INI steps of a connect, on real files in a temporary prefix, read through the
// platform's private-profile reader: every code, the port entries, the J1708 compatibility
// flag and the CAN bit timing. One table; each case edits the valid base file.

#include "api/surface/ini_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "api/surface/rp1210_library.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

// The valid base file that every case starts from. It lists four protocol sections in Protocols.
// Device 1 has the single port COM1, device 2 has a COM entry with a speed and an LPT entry with
// an address, and the CAN section's ProtocolParams carries two bit-timing bytes. Edits are text
// substitutions into this file, so the exact spelling of these lines matters.
const char* const kBaseIni =
    "[VendorInformation]\n"
    "Name=ZELCOMM Test Adapter\n"
    "MessageString=MsgName\n"
    "ErrorString=ErrName\n"
    "FirmWareVersion=2.4\n"
    "TimeStampWeight=1000\n"
    "Protocols=1,2,3,4\n"
    "Devices=1,2\n"
    "[ProtocolInformation1]\n"
    "ProtocolString=J1708\n"
    "ProtocolDescription=J1708 Link\n"
    "Devices=1\n"
    "[ProtocolInformation2]\n"
    "ProtocolString=J1939\n"
    "ProtocolDescription=J1939 Link\n"
    "Devices=1,2\n"
    "[ProtocolInformation3]\n"
    "ProtocolString=CAN\n"
    "ProtocolDescription=CAN Link\n"
    "ProtocolParams=BTR0=0x03,BTR1=0x1C\n"
    "Devices=1\n"
    "[ProtocolInformation4]\n"
    "ProtocolString=SIP\n"
    "ProtocolDescription=Adapter\n"
    "Devices=1\n"
    "[DeviceInformation1]\n"
    "DeviceParams=COM1\n"
    "[DeviceInformation2]\n"
    "DeviceParams=COM3,57600,LPT1,0x3BC\n";

using Edits = std::vector<std::pair<std::string, std::string>>;

// Applies the edits in order, each replacing the first occurrence of its from-text in the result
// so far, so a later edit can match text an earlier one inserted. A from-text that is absent fails
// the running test and names that text, so a mistyped edit cannot silently test the unchanged base
// file.
std::string Edit(const Edits& edits) {
  std::string text = kBaseIni;
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// One table row: the protocol and device passed to LoadConnectConfig and the code it must return.
// ports and j1708Compatibility are compared only when that code is 0; canBitTiming is compared on
// every row.
struct IniCase {
  const char* what;
  Edits edits;
  const char* protocol;
  int16_t device;
  int16_t code;
  std::vector<std::string> ports = {};  // checked when the code is 0
  bool j1708Compatibility = false;
  // This default equals the marker bytes the loop puts into the timing buffer, so a row that keeps
  // it asserts that LoadConnectConfig left the buffer unwritten.
  std::vector<uint8_t> canBitTiming = {0xAA, 0xBB};  // 0xAA 0xBB: left alone
};

TEST(IniConfig, ConnectStepsOfTheFile) {
  test::TempPrefix prefix;
  // Nine comma-separated COM entries, used to show that only the first eight become ports.
  const std::string nine = "COM1,COM2,COM3,COM4,COM5,COM6,COM7,COM8,COM9";
  // Rows are grouped by the step they break. Vendor keys give 202 for a missing Name, 205 for
  // other missing keys and 206 for malformed lists. Protocol lookup gives 136 when no examined
  // section matches and 204 when a listed section is absent. The device gives 134 and the port
  // entries 208. For example, "Protocols=1,,2" with J1708 succeeds, but with J1939 gives 136,
  // because only section 1 is examined.
  const IniCase cases[] = {
      {"valid", {}, "J1939", 1, 0, {"COM1"}},
      {"name among other words, initial capital",
       {{"Name=ZELCOMM Test Adapter", "Name=The Zelcomm adapter"}},
       "J1939",
       1,
       0,
       {"COM1"}},
      {"name in lower case", {{"Name=ZELCOMM", "Name=zelcomm"}}, "J1939", 1, 206},
      {"no Name key", {{"Name=ZELCOMM Test Adapter\n", ""}}, "J1939", 1, 202},
      {"no TimeStampWeight", {{"TimeStampWeight=1000\n", ""}}, "J1939", 1, 205},
      {"no MessageString", {{"MessageString=MsgName\n", ""}}, "J1939", 1, 205},
      {"no FirmWareVersion", {{"FirmWareVersion=2.4\n", ""}}, "J1939", 1, 205},
      {"vendor Devices missing", {{"Devices=1,2\n[Protocol", "[Protocol"}}, "J1939", 1, 205},
      {"Protocols ending in a comma", {{"Protocols=1,2,3,4", "Protocols=1,2,"}}, "J1939", 1, 206},
      {"Protocols starting with a comma", {{"Protocols=1,2,3,4", "Protocols=,1"}}, "J1708", 1, 206},
      {"Protocols with a blank", {{"Protocols=1,2,3,4", "Protocols=1, 2"}}, "J1708", 1, 206},
      {"Protocols with a letter", {{"Protocols=1,2,3,4", "Protocols=1,a"}}, "J1708", 1, 206},
      {"Protocols above 255", {{"Protocols=1,2,3,4", "Protocols=256"}}, "J1708", 1, 206},
      {"vendor Devices empty",
       {{"Devices=1,2\n[Protocol", "Devices=\n[Protocol"}},
       "J1939",
       1,
       206},
      {"Protocols 1,,2 examines section 1 only",
       {{"Protocols=1,2,3,4", "Protocols=1,,2"}},
       "J1708",
       1,
       0,
       {"COM1"}},
      {"Protocols 1,,2 never reaches J1939",
       {{"Protocols=1,2,3,4", "Protocols=1,,2"}},
       "J1939",
       1,
       136},
      {"leading zeros name the section as written",
       {{"Protocols=1,2,3,4", "Protocols=002"}},
       "J1939",
       1,
       204},
      {"a missing section before the match",
       {{"Protocols=1,2,3,4", "Protocols=1,5,2"}},
       "J1939",
       1,
       204},
      {"protocol in lower case", {}, "j1939", 1, 136},
      {"protocol in no section", {}, "J1850", 1, 136},
      {"section without ProtocolString", {{"ProtocolString=J1939\n", ""}}, "J1939", 1, 205},
      {"section without ProtocolDescription",
       {{"ProtocolDescription=J1939 Link\n", ""}},
       "J1939",
       1,
       205},
      {"section without Devices", {{"J1939 Link\nDevices=1,2\n", "J1939 Link\n"}}, "J1939", 1, 205},
      {"protocol Devices invalid",
       {{"J1939 Link\nDevices=1,2", "J1939 Link\nDevices=1,a"}},
       "J1939",
       1,
       206},
      {"device compared as text",
       {{"J1939 Link\nDevices=1,2", "J1939 Link\nDevices=01"}},
       "J1939",
       1,
       134},
      {"device not in the protocol's list", {}, "J1708", 2, 134},
      {"device without DeviceInformation",
       {{"[DeviceInformation2]\n", "[Other]\n"}},
       "J1939",
       2,
       134},
      {"empty DeviceParams: the default list",
       {{"DeviceParams=COM1", "DeviceParams="}},
       "J1939",
       1,
       0,
       {"COM1", "COM2", "LPT1", "LPT2"}},
      {"ports with speed and address", {}, "J1939", 2, 0, {"COM3,57600", "LPT1,0x3BC"}},
      {"COM speed not in the table",
       {{"DeviceParams=COM1", "DeviceParams=COM1,4800"}},
       "J1939",
       1,
       208},
      {"LPT address without 0x", {{"DeviceParams=COM1", "DeviceParams=LPT1,378"}}, "J1939", 1, 208},
      {"LPT address of five digits",
       {{"DeviceParams=COM1", "DeviceParams=LPT1,0x12345"}},
       "J1939",
       1,
       208},
      {"LPT address, upper-case X",
       {{"DeviceParams=COM1", "DeviceParams=LPT2,0XbC,COM2"}},
       "J1939",
       1,
       0,
       {"LPT2,0XbC", "COM2"}},
      {"neither COM nor LPT", {{"DeviceParams=COM1", "DeviceParams=USB1"}}, "J1939", 1, 208},
      {"commas only", {{"DeviceParams=COM1", "DeviceParams=,,,"}}, "J1939", 1, 208},
      {"runs of commas are one separator",
       {{"DeviceParams=COM1", "DeviceParams=,COM1,,,COM2,"}},
       "J1939",
       1,
       0,
       {"COM1", "COM2"}},
      {"nine ports: the ninth is ignored",
       {{"DeviceParams=COM1", "DeviceParams=" + nine}},
       "J1939",
       1,
       0,
       {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}},
      {"a port entry over 14 characters",
       {{"DeviceParams=COM1", "DeviceParams=COM12345678,115200"}},
       "J1939",
       1,
       208},
      {"CAN bit timing from ProtocolParams", {}, "CAN", 1, 0, {"COM1"}, false, {0x03, 0x1C}},
      {"CAN bit timing, blank separated",
       {{"BTR0=0x03,BTR1=0x1C", "0x01 0x2F"}},
       "CAN",
       1,
       0,
       {"COM1"},
       false,
       {0x01, 0x2F}},
      {"CAN bit timing in lower-case hex",
       {{"BTR0=0x03,BTR1=0x1C", "0x0a 0x1c"}},
       "CAN",
       1,
       0,
       {"COM1"},
       false,
       {0x0A, 0x1C}},
      {"CAN bit timing with one byte only", {{"BTR0=0x03,BTR1=0x1C", "BTR0=0x03"}}, "CAN", 1, 206},
      {"CAN bit timing cut short", {{"BTR0=0x03,BTR1=0x1C", "0x03 0x1"}}, "CAN", 1, 206},
      {"CAN without ProtocolParams",
       {{"ProtocolParams=BTR0=0x03,BTR1=0x1C\n", ""}},
       "CAN",
       1,
       0,
       {"COM1"}},
      {"bit timing kept although the device fails", {}, "CAN", 2, 134, {}, false, {0x03, 0x1C}},
      {"SCAN: bit timing read, then refused",
       {{"Protocols=1,2,3,4", "Protocols=1,2,3,4,5"},
        {"[DeviceInformation1]",
         "[ProtocolInformation5]\nProtocolString=SCAN\n"
         "ProtocolDescription=S\nProtocolParams=0x05 0x06\nDevices=1\n"
         "[DeviceInformation1]"}},
       "SCAN",
       1,
       136,
       {},
       false,
       {0x05, 0x06}},
      {"J1708 compatibility RODAVU",
       {{"J1708 Link\n", "J1708 Link\nCompatibility=RODAVU\n"}},
       "J1708",
       1,
       0,
       {"COM1"},
       true},
      {"J1708 compatibility RODAVU32",
       {{"J1708 Link\n", "J1708 Link\nCompatibility=RODAVU32\n"}},
       "J1708",
       1,
       0,
       {"COM1"},
       true},
      {"J1708 compatibility, other text",
       {{"J1708 Link\n", "J1708 Link\nCompatibility=rodavu\n"}},
       "J1708",
       1,
       0,
       {"COM1"},
       false},
  };
  // Each row writes its edited file into the same prefix, overwriting the previous one, then calls
  // LoadConnectConfig and compares the code and both timing bytes before any other check.
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteIni(Edit(c.edits));
    ConnectConfig config;
    // Marker bytes that no row expects from the INI, so an unwritten buffer can be detected; they
    // must match IniCase's canBitTiming default.
    uint8_t timing[2] = {0xAA, 0xBB};
    EXPECT_EQ(LoadConnectConfig(c.protocol, c.device, timing, config), c.code);
    EXPECT_EQ(timing[0], c.canBitTiming[0]);
    EXPECT_EQ(timing[1], c.canBitTiming[1]);
    // The rows say nothing about the config's contents after a failing code, so nothing more is
    // compared.
    if (c.code != 0) continue;
    std::vector<std::string> ports;
    // Port entries whose first character is NUL count as unused and are skipped, so only the
    // filled entries, in order, are compared with the row's list.
    for (const PortEntry& entry : config.ports) {
      if (entry[0] != '\0') ports.emplace_back(entry);
    }
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(config.settings.j1708Compatibility, c.j1708Compatibility);
    // No row edits the vendor strings, so every successful load must carry them as the base file
    // spells them.
    EXPECT_STREQ(config.settings.messageString, "MsgName");
    EXPECT_STREQ(config.settings.errorString, "ErrName");
    EXPECT_STREQ(config.settings.firmwareVersion, "2.4");
  }
}

// The fresh prefix holds no VRXRP32.INI, and a missing file gives the same 202 as a file without a
// Name key.
TEST(IniConfig, NoFileAnswers202) {
  test::TempPrefix prefix;
  ConnectConfig config;
  uint8_t timing[2] = {};
  EXPECT_EQ(LoadConnectConfig("J1939", 1, timing, config), 202);
}

// The firmware version keeps its first 15 characters: "2.4.0123456789ABCDEF" becomes
// "2.4.0123456789A".
TEST(IniConfig, FirmWareVersionKeepsFifteenCharacters) {
  test::TempPrefix prefix;
  test::WriteIni(Edit({{"FirmWareVersion=2.4", "FirmWareVersion=2.4.0123456789ABCDEF"}}));
  ConnectConfig config;
  uint8_t timing[2] = {};
  ASSERT_EQ(LoadConnectConfig("J1939", 1, timing, config), 0);
  EXPECT_STREQ(config.settings.firmwareVersion, "2.4.0123456789A");
}

// Loads the project's own config/VRXRP32.INI. Each of the four protocols must connect on device 1
// with COM1 as its only port: ports[0] is COM1 and ports[1] is empty.
TEST(IniConfig, TheShippedFileConnectsEveryProtocolOnDevice1) {
  test::TempPrefix prefix;
  test::WriteIni(test::ShippedIni());
  for (const char* protocol : {"J1708", "J1939", "CAN", "SIP"}) {
    ConnectConfig config;
    uint8_t timing[2] = {};
    EXPECT_EQ(LoadConnectConfig(protocol, 1, timing, config), 0) << protocol;
    EXPECT_STREQ(config.ports[0], "COM1") << protocol;
    EXPECT_EQ(config.ports[1][0], '\0') << protocol;
  }
}

}  // namespace
}  // namespace zel
