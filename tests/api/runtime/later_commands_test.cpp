// The command numbers of the later API revisions, on a client linked to the real server and
// the simulated adapter: each one works as its mapping says or answers 143, never 144; and
// 11-bit CAN filters written right-aligned land in the slot in the layout the server and the
// adapter compare.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/runtime/runtime_harness.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AdapterServer;
using test::ClientOptions;
using test::LinkedClient;

using namespace kind;

const Bytes kClaim = {0x25, 1, 2, 3, 4, 5, 6, 7, 8, 0};  // address 0x25, NAME, blocking

using Step = std::function<void(ClientConnectMgr&)>;

struct LaterCase {
  const char* name;
  int32_t kind;
  int16_t number;
  Bytes data;
  int16_t answer;
  Bytes copied = {};  // the caller's buffer starts with these bytes afterwards
  Step setUp = nullptr;
  Step check = nullptr;
};

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

void Claim(ClientConnectMgr& m) {
  Bytes claim = kClaim;
  ASSERT_EQ(m.Request(19, claim.data(), static_cast<uint16_t>(claim.size()), 1, 0), 0);
}

std::vector<LaterCase> Cases() {
  std::vector<LaterCase> cases = {
      {"24 J1708 inclusive filters", kJ1708, 24, {0}, 0},
      {"24 J1708 exclusive filters", kJ1708, 24, {1}, 143},
      {"25 for a J1708 client", kJ1708, 25, {0}, 227},
      {"26 CAN inclusive filters", kCan, 26, {0}, 0},
      {"28 largest error text", kJ1939, 28, {0x51, 0}, 0},
      {"31 release the claimed address",
       kJ1939,
       31,
       {0x25},
       0,
       {},
       Claim,
       [](ClientConnectMgr& m) {
         EXPECT_EQ(m.Slot()->addressClaimed, 0);
         Claim(m);  // claimed again
         EXPECT_EQ(m.Slot()->addressClaimed, 1);
       }},
      {"31 another address",
       kJ1939,
       31,
       {0x26},
       228,
       {},
       Claim,
       [](ClientConnectMgr& m) { EXPECT_EQ(m.Slot()->addressClaimed, 1); }},
      {"31 nothing claimed", kJ1939, 31, {0x25}, 228},
      {"31 for a CAN client", kCan, 31, {0x25}, 227},
      {"37 J1939 at 250 k", kJ1939, 37, {1, 5}, 0},
      {"37 J1939 at 500 k", kJ1939, 37, {1, 6}, 457},
      {"37 without the baud code", kJ1939, 37, {1}, 200},
      {"39 flush", kJ1708, 39, {}, 0},
      {"45 J1708 speed", kJ1708, 45, Bytes(17), 0, Text("9600")},
      {"45 J1939 speed", kJ1939, 45, Bytes(17), 0, Text("250")},
      {"45 CAN speed from the adapter", kCan, 45, Bytes(17), 0, Text("250")},
      {"45 buffer too small for the text", kJ1939, 45, Bytes(3), 212},
      {"45 for a SIP client", kSip, 45, Bytes(17), 227},
      {"47 CAN at the rate the link runs", kCan, 47, {1, 5}, 0},
      {"47 CAN at another rate it offers", kCan, 47, {1, 6}, 224},
      {"47 CAN at 9600", kCan, 47, {1, 0}, 454},
      {"47 for a J1939 client", kJ1939, 47, {1, 5}, 227},
  };
  for (int16_t number : {8, 9, 20, 21, 22, 23, 27, 29, 30, 32, 33, 34, 35, 38, 41, 42, 46, 48}) {
    cases.push_back({"defined, not supported", kJ1939, number, {0, 0, 0, 0}, 143});
  }
  return cases;
}

ClientOptions OptionsFor(int32_t kind) {
  ClientOptions options;
  options.kind = kind;
  return options;
}

TEST(LaterCommands, AnswerAsMappedNeverInvalid) {
  for (const LaterCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.number) + ")");
    test::TempPrefix prefix;
    AdapterServer server;
    LinkedClient client;
    ASSERT_EQ(client.Connect(OptionsFor(c.kind)), 0);
    if (c.setUp) c.setUp(client.Mgr());
    Bytes buffer(64, 0xEE);
    std::copy(c.data.begin(), c.data.end(), buffer.begin());
    EXPECT_EQ(client->Request(c.number, buffer.data(), static_cast<uint16_t>(c.data.size()), 1, 0),
              c.answer);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.copied.size())), c.copied);
    if (c.check) c.check(client.Mgr());
  }
}

// 11-bit CAN entries {type, mask[4], header[4]}: the slot keeps the identifier in the first two
// bytes of mask and header, whichever way the client wrote it.
TEST(LaterCommands, RightAlignedCanFiltersAreStoredInTheComparedLayout) {
  struct FilterCase {
    const char* name;
    Bytes entry;
    Bytes stored;
  };
  const FilterCase cases[] = {
      {"right-aligned 0x123",
       {0, 0, 0, 0x07, 0xFF, 0, 0, 0x01, 0x23},
       {0, 0x07, 0xFF, 0, 0, 0x01, 0x23, 0, 0}},
      {"first layout 0x123",
       {0, 0x07, 0xFF, 0, 0, 0x01, 0x23, 0, 0},
       {0, 0x07, 0xFF, 0, 0, 0x01, 0x23, 0, 0}},
      {"pass all, zeros", Bytes(9, 0), Bytes(9, 0)},
      {"pass all, mask wider than 11 bits",
       {0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0},
       {0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"29-bit entry",
       {1, 0, 0, 0x07, 0xFF, 0, 0, 0x01, 0x23},
       {1, 0, 0, 0x07, 0xFF, 0, 0, 0x01, 0x23}},
  };
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient client;
  ASSERT_EQ(client.Connect(OptionsFor(kCan)), 0);
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes entry = c.entry;
    ASSERT_EQ(client->Request(5, entry.data(), 9, 1, 0), 0);
    const ClientSlot* slot = client->Slot();
    ASSERT_EQ(slot->filterCount, 1);
    EXPECT_EQ(Bytes(slot->filterTable, slot->filterTable + 9), c.stored);
    // Removing it in the form it was written removes it.
    entry = c.entry;
    ASSERT_EQ(client->Request(204, entry.data(), 9, 1, 0), 0);
    EXPECT_EQ(slot->filterCount, 0);
  }
}

}  // namespace
}  // namespace zel
