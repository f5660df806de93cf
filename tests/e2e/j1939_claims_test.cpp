// One owner per J1939 source address among the clients of one adapter: client A (this
// process) and client B (another process) claim the same address with the NAMEs of each
// row; the lower NAME keeps it (equal NAMEs: the one that came first), the loser is told
// (146 at its claim, or 153 at its next send and a window message when it claimed with
// notification), and only the owner's messages reach the bus. A release frees the address.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

constexpr uint8_t kAddress = 0x22;

std::string PrefixFile(const std::string& name) {
  return std::string(std::getenv("ZEL_PREFIX")) + "/" + name;
}

// Protect-address command data: address, NAME (least significant byte first), mode.
std::vector<char> ClaimData(uint64_t name, uint8_t mode) {
  std::vector<char> data(10);
  data[0] = static_cast<char>(kAddress);
  for (int b = 0; b < 8; ++b) data[1 + b] = static_cast<char>(name >> (8 * b));
  data[9] = static_cast<char>(mode);
  return data;
}

// PGN FEF1 from kAddress to all, 8 data bytes each `tag`: 14 bytes, short enough to need no
// claim of its own, so only the ownership rule stops it.
std::vector<char> TaggedMessage(uint8_t tag) {
  std::vector<char> m = {char(0xF1), char(0xFE), 0, 6, char(kAddress), char(0xFF)};
  m.insert(m.end(), 8, static_cast<char>(tag));
  return m;
}

int ReadNumber(const std::string& file) {
  int value = -1;
  std::ifstream(PrefixFile(file)) >> value;
  return value;
}

// Client B: connects, claims kAddress with NAME args[0] (hex), writes the answer to
// "claim-b", sends a message tagged 0xBB (blocking), writes that answer to "send-b", and
// disconnects once "done" appears.
ZEL_TEST_CHILD(j1939_claimer) {
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  const int16_t b = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (b < 0 || b > 15) return 11;
  std::vector<char> claim = ClaimData(std::stoull(args.at(0), nullptr, 16), 0);
  const int16_t claimed = lib.SendCommand(19, b, claim.data(), 10);
  std::ofstream(PrefixFile("claim-b.tmp")) << claimed << "\n";
  std::filesystem::rename(PrefixFile("claim-b.tmp"), PrefixFile("claim-b"));
  std::vector<char> message = TaggedMessage(0xBB);
  const int16_t sent = lib.SendMessage(b, message.data(), 14, 0, 1);
  std::ofstream(PrefixFile("send-b.tmp")) << sent << "\n";
  std::filesystem::rename(PrefixFile("send-b.tmp"), PrefixFile("send-b"));
  if (!WaitUntil([] { return std::filesystem::exists(PrefixFile("done")); },
                 std::chrono::seconds(60))) {
    return 12;
  }
  return lib.ClientDisconnect(b) == 0 ? 0 : 13;
}

struct ClaimCase {
  const char* what;
  uint64_t nameA;
  uint64_t nameB;
  bool aReleasesFirst;
  int claimB;  // B's claim answers
  int sendB;   // B's send from the address
  int sendA;   // A's send from the address, after B's claim
  bool aToldLost;
};

const ClaimCase kCases[] = {
    {"A's NAME lower: B loses at its claim", 0x10, 0x20, false, 146, 157, 0, false},
    {"B's NAME lower: A loses, told at its send and by message", 0x20, 0x10, false, 0, 0, 153,
     true},
    {"equal NAMEs: the newcomer B loses", 0x30, 0x30, false, 146, 157, 0, false},
    {"A released: B takes it though its NAME is higher", 0x10, 0x20, true, 0, 0, 157, false},
};

class J1939Claims : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(J1939Claims, OneOwnerPerAddress) {
  const ClaimCase& c = GetParam();
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const uint32_t window = lib.CreateMessageWindow();
  ASSERT_NE(window, 0u);
  const int16_t a = lib.ClientConnect(window, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(a >= 0 && a <= 15) << a;

  std::vector<char> claimA = ClaimData(c.nameA, 1);  // with notification
  ASSERT_EQ(lib.SendCommand(19, a, claimA.data(), 10), 0);
  std::vector<char> first = TaggedMessage(0xA1);
  ASSERT_EQ(lib.SendMessage(a, first.data(), 14, 0, 0), 0);
  if (c.aReleasesFirst) {
    ASSERT_EQ(lib.SendCommand(303, a, nullptr, 0), 0);
  }

  char nameB[20];
  std::snprintf(nameB, sizeof nameB, "%llx", static_cast<unsigned long long>(c.nameB));
  ChildProcess b = ChildProcess::Start("j1939_claimer", {nameB});
  ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(PrefixFile("send-b")); },
                        std::chrono::seconds(60)));
  EXPECT_EQ(ReadNumber("claim-b"), c.claimB);
  EXPECT_EQ(ReadNumber("send-b"), c.sendB);

  std::vector<char> second = TaggedMessage(0xA2);
  EXPECT_EQ(lib.SendMessage(a, second.data(), 14, 0, 0), c.sendA);

  // The loser that claimed with notification hears of it: error message, 153, the address.
  const uint32_t errorMessage = lib.RegisterWindowMessage("ZelRP1210AError");
  bool told = false;
  ZEL_WindowMessage message{};
  while (!told && lib.ReadWindowMessage(window, &message, c.aToldLost ? 5000 : 300) == 1) {
    told = told ||
           (message.message == errorMessage && message.wParam == 153 && message.lParam == kAddress);
  }
  EXPECT_EQ(told, c.aToldLost);

  // What went on the bus from the address: A's first message, then only the owner's.
  std::set<uint8_t> expected = {0xA1};
  if (c.sendB == 0) expected.insert(0xBB);
  if (c.sendA == 0) expected.insert(0xA2);
  std::set<uint8_t> seen;
  ASSERT_TRUE(WaitUntil([&] {
    seen.clear();
    for (const sim::BusMessage& m : TransmittedOf(system.Sim(), sim::BusProtocol::kJ1939)) {
      if (m.length == 14 && m.bytes[4] == kAddress) seen.insert(m.bytes[6]);
    }
    return seen == expected;
  })) << "tags seen: "
      << seen.size();

  std::ofstream(PrefixFile("done")) << "1";
  EXPECT_EQ(b.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(lib.ClientDisconnect(a), 0);
  lib.DestroyMessageWindow(window);
}

INSTANTIATE_TEST_SUITE_P(Table, J1939Claims, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace zel::test
