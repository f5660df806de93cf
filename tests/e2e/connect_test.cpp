// Connecting through the real library: every protocol over every transport, the first
// client's firmware-version check, where the server is started from, and the checks that
// need a connected client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/child_process.h"
#include "zelsim/device_socket.h"

namespace zel::test {
namespace {

using sim::BusMessage;
using sim::BusProtocol;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ProtocolCase {
  const char* name;
  std::vector<uint8_t> message;  // sent with blocking; empty: nothing sent (SIP)
  BusMessage expected;           // as the adapter transmits it
};

std::vector<ProtocolCase> ProtocolCases() {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t j1708[] = {0x80, 0x54, 0x01};
  const uint8_t can[] = {0xDE, 0xAD};
  return {
      {"J1939",
       {0xF1, 0xFE, 0x00, 0x06, 0x21, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8},
       BusMessage::J1939(0xFEF1, 6, 0x21, 0xFF, data, 8)},
      {"J1708", {0x08, 0x80, 0x54, 0x01}, BusMessage::J1708(j1708, 3)},  // priority first
      {"CAN", {0x00, 0x01, 0x23, 0xDE, 0xAD}, BusMessage::Can(false, 0x123, can, 2)},
      {"SIP", {}, {}},
  };
}

TEST(Connect, EveryProtocolThroughEveryTransport) {
  for (Transport transport : {Transport::kNullModem, Transport::kPty, Transport::kParallel}) {
    SCOPED_TRACE(TransportName(transport));
    SimulatedSystem system(transport);
    ASSERT_TRUE(system.Ready()) << system.Error();
    Rp1210Library& lib = system.Lib();
    for (const ProtocolCase& c : ProtocolCases()) {
      SCOPED_TRACE(c.name);
      const int16_t id = lib.ClientConnect(0, 1, c.name, 0, 0, 0);
      ASSERT_GE(id, 0);
      ASSERT_LE(id, 15);
      uint8_t status[16] = {};
      ASSERT_EQ(lib.GetHardwareStatus(id, reinterpret_cast<char*>(status), 16, 0), 0);
      EXPECT_EQ(status[1], 1);  // this client, counted by the adapter status
      if (!c.message.empty()) {
        const auto before = TransmittedOf(system.Sim(), c.expected.protocol).size();
        EXPECT_EQ(lib.SendMessage(id, reinterpret_cast<const char*>(c.message.data()),
                                  static_cast<int16_t>(c.message.size()), 0, 1),
                  0);
        const auto sent = TransmittedOf(system.Sim(), c.expected.protocol);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(Describe(sent.back()), Describe(c.expected));
      } else {
        uint8_t serial[4] = {};
        EXPECT_EQ(lib.SendCommand(250, id, reinterpret_cast<char*>(serial), 4), 0);
        EXPECT_EQ(serial[1], 0x12);
      }
      EXPECT_EQ(lib.ClientDisconnect(id), 0);
    }
  }
}

struct FirmwareCase {
  uint8_t adapterMajor;
  uint8_t adapterMinor;
  const char* firmWareVersion;  // of the INI
  const char* protocol;
  bool connects;
};

TEST(Connect, FirstClientChecksTheAdapterFirmware) {
  const FirmwareCase cases[] = {
      {2, 4, "2.4", "J1939", true},                                  // equal
      {2, 3, "2.4", "J1708", true},                                  // older minor
      {2, 5, "2.4", "J1939", false},                                 // newer minor
      {3, 0, "2.9", "J1708", false},                                 // other major
      {1, 9, "2.9", "CAN", false},    {2, 0, "2.x", "J1939", true},  // a non-digit counts as 0
      {2, 200, "2.0", "J1939", true},  // reply bytes compare as signed: 200 is -56
      {2, 5, "2.4", "SIP", true},      // the first SIP client is not checked
  };
  for (const FirmwareCase& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " adapter " + std::to_string(c.adapterMajor) + "." +
                 std::to_string(c.adapterMinor) + ", INI " + c.firmWareVersion);
    sim::AdapterIdentity identity = TestIdentity();
    identity.applicationVersion[0] = c.adapterMajor;
    identity.applicationVersion[1] = c.adapterMinor;
    SimulatedSystem system(Transport::kNullModem, identity);
    ASSERT_TRUE(system.Ready()) << system.Error();
    system.EditIni("FirmWareVersion=2.9", std::string("FirmWareVersion=") + c.firmWareVersion);
    const int16_t id = system.Lib().ClientConnect(0, 1, c.protocol, 0, 0, 0);
    if (c.connects) {
      EXPECT_TRUE(id >= 0 && id <= 15) << id;
      EXPECT_EQ(system.Lib().ClientDisconnect(id), 0);
    } else {
      EXPECT_EQ(id, 443);
      // The refused client was disconnected: nothing keeps the server.
      EXPECT_TRUE(SimulatedSystem::WaitServerGone());
    }
  }
}

TEST(Connect, OnlyTheFirstClientAnywhereIsChecked) {
  sim::AdapterIdentity identity = TestIdentity();
  identity.applicationVersion[1] = 5;  // 2.5
  SimulatedSystem system(Transport::kNullModem, identity);
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t first = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);  // INI 2.9: compatible
  ASSERT_TRUE(first >= 0 && first <= 15) << first;
  system.EditIni("FirmWareVersion=2.9", "FirmWareVersion=2.4");
  const int16_t second = lib.ClientConnect(0, 1, "J1708", 0, 0, 0);
  EXPECT_TRUE(second >= 0 && second <= 15) << second;
  EXPECT_EQ(lib.ClientDisconnect(second), 0);
  EXPECT_EQ(lib.ClientDisconnect(first), 0);
  // With no client left anywhere the check runs again.
  EXPECT_EQ(lib.ClientConnect(0, 1, "J1939", 0, 0, 0), 443);
}

// The configured ports are tried in order, each by a complete connect of its own, 1 s after
// the one before failed; with none left the last attempt's status is the answer.
TEST(Connect, PortsTriedInOrderUntilOneConnects) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  std::string error;
  ASSERT_TRUE(sim::LinkDosDevice("com2", system.Prefix() + "/nothing-here", error)) << error;
  ASSERT_TRUE(sim::LinkDosDevice("com3", system.Prefix() + "/nothing-either", error)) << error;
  Rp1210Library& lib = system.Lib();

  system.EditIni("DeviceParams=COM1", "DeviceParams=COM2,COM3");
  auto start = std::chrono::steady_clock::now();
  const int16_t failed = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  EXPECT_GE(failed, 128);
  EXPECT_GE(SecondsSince(start), 0.75 + 2 * 1.0);
  EXPECT_TRUE(SimulatedSystem::WaitServerGone());  // nothing of the attempts is left

  system.EditIni("DeviceParams=COM2,COM3", "DeviceParams=COM2,COM1,COM3");
  start = std::chrono::steady_clock::now();
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  EXPECT_TRUE(id >= 0 && id <= 15) << id;
  EXPECT_GE(SecondsSince(start), 0.75 + 1.0);
  EXPECT_EQ(lib.ClientDisconnect(id), 0);
}

// The library starts zelserv from its own directory only: a copy of the library in a
// directory without zelserv finds none, although the current directory and the search path
// hold one. Each port attempt then ends with the connect request's time-out.
TEST(Connect, ServerStartedOnlyFromTheLibrarysDirectory) {
  TempPrefix prefix;
  WriteIni(ShippedIni());
  const std::string copy = prefix.Path() + "/lib/libVRXRP32.so";
  std::filesystem::create_directories(prefix.Path() + "/lib");
  std::filesystem::copy_file(Rp1210Library::DefaultPath(), copy);
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (BinDirectory() + ":" + oldPath).c_str(), 1);
  const auto oldDirectory = std::filesystem::current_path();
  std::filesystem::current_path(BinDirectory());
  {
    Rp1210Library lib(copy);
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    // No server beside this copy: said at once, not after the connect request's time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.ClientConnect(0, 1, "J1939", 0, 0, 0), 481);
    EXPECT_LT(SecondsSince(start), 10.0);
  }
  std::filesystem::current_path(oldDirectory);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(SimulatedSystem::ServerAlive());
}

TEST(Connect, ChecksOfAConnectedClient) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const uint32_t window = lib.CreateMessageWindow();
  ASSERT_NE(window, 0u);
  const int16_t windowed = lib.ClientConnect(window, 1, "J1939", 0, 0, 0);
  const int16_t plain = lib.ClientConnect(0, 1, "J1708", 0, 0, 0);
  ASSERT_TRUE(windowed >= 0 && windowed <= 15) << windowed;
  ASSERT_TRUE(plain >= 0 && plain <= 15) << plain;

  std::vector<char> big(1800, 0x11);
  const char j1939[14] = {char(0xF1), char(0xFE), 0, 6, 0x21, char(0xFF), 1, 2, 3, 4, 5, 6, 7, 8};
  char buffer[64];
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  const Case cases[] = {
      {"blocking read with a window", lib.ReadMessage(windowed, buffer, 64, 1), -209},
      {"read without a message", lib.ReadMessage(plain, buffer, 64, 0), 0},
      {"notify without a window", lib.SendMessage(plain, big.data(), 3, 1, 0), 158},
      {"J1708 of 514 bytes", lib.SendMessage(plain, big.data(), 514, 0, 0), 211},
      {"J1939 of 1792 bytes", lib.SendMessage(windowed, big.data(), 1792, 0, 0), 211},
      {"first notified send", lib.SendMessage(windowed, j1939, 14, 1, 0), 1},
      {"second notified send", lib.SendMessage(windowed, j1939, 14, 1, 0), 2},
      // Block without notify from a window client: sent without blocking.
      {"block with a window", lib.SendMessage(windowed, j1939, 14, 0, 1), 0},
      {"command 213 is the hardware status", lib.SendCommand(213, plain, buffer, 16), 0},
      {"unknown command", lib.SendCommand(1, plain, buffer, 0), 144},
      {"reset with two clients", lib.SendCommand(0, plain, buffer, 0), 156},
      {"negative message size", lib.SendMessage(plain, big.data(), -1, 0, 0), 200},
      {"no message buffer", lib.SendMessage(plain, nullptr, 5, 0, 0), 200},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

  // Replies of a fixed length fill no more than the caller's buffer.
  char small[16];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(lib.GetHardwareStatus(plain, small, 4, 0), 0);
  EXPECT_EQ(small[0], 5);  // adapter present, external device
  EXPECT_EQ(small[4], 'x');
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(lib.SendCommand(301, plain, small, 8), 0);
  EXPECT_EQ(std::string(small, 8), "Boot Fir");
  EXPECT_EQ(small[8], 'x');

  // Both notified sends are reported to the window under the INI's ErrorString message, with
  // their ids.
  const uint32_t transmitDone = lib.RegisterWindowMessage("ZelRP1210AError");
  ASSERT_NE(transmitDone, 0u);
  std::vector<uint32_t> ids;
  ZEL_WindowMessage message{};
  while (ids.size() < 2 && lib.ReadWindowMessage(window, &message, 10000) == 1) {
    if (message.message == transmitDone && message.wParam == 145) ids.push_back(message.lParam);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));

  EXPECT_EQ(lib.ClientDisconnect(plain), 0);
  EXPECT_EQ(lib.ClientDisconnect(windowed), 0);
  lib.DestroyMessageWindow(window);
}

}  // namespace
}  // namespace zel::test
