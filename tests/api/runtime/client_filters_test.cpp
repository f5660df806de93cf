// The client's filter table as AddFilters and RemoveFilters keep it: what enters and leaves
// the table, what stays in the caller's data (the entries that go to the adapter), the
// filter-state flags, and the full table.

#include <gtest/gtest.h>

#include <vector>

#include "api/runtime/client_connect_mgr.h"
#include "common/protocol_kind.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case fills the table with tableBefore, then makes one AddFilters or RemoveFilters call on
// data. dataAfter is what the first `length` bytes of data must hold after that call, and
// tableAfter is what the table must hold.
struct FilterCase {
  const char* name;
  int32_t kind;
  uint16_t entrySize;
  Bytes tableBefore;  // added first
  bool add;           // else remove
  Bytes data;
  Bytes dataAfter;  // the entries that changed the table, in order
  Bytes tableAfter;
};

// Copies filterCount * entrySize bytes from the slot's table. For example, three J1939 entries of
// 7 bytes each give 21 bytes.
Bytes Table(const ClientSlot& slot, uint16_t entrySize) {
  return Bytes(slot.filterTable, slot.filterTable + slot.filterCount * entrySize);
}

// Entries of 7 and 9 bytes, matching the entrySize of the J1939 and CAN cases. Each helper varies
// only one byte, so entries made from different arguments are distinct.
Bytes J1939Entry(uint8_t pgn) { return {0x01, pgn, 0xFE, 0x00, 6, 0x00, 0xFF}; }
Bytes CanEntry(uint8_t id) { return {0x00, 0xFF, 0xFF, 0, 0, id, 0x01, 0, 0}; }
// Concatenates entries in the order given, so Join({b, a, c}) is b's 7 bytes, then a's, then c's.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Members are built in declaration order, so prefix exists before mgr is constructed and outlives
// it. Connect asserts that a slot was claimed and that the connection on "COM1" answered 0.
class ClientFiltersTest : public ::testing::Test {
 protected:
  void Connect(int32_t kind) {
    ASSERT_NE(mgr.ClaimSlot(), kNoClientIndex);
    ASSERT_EQ(mgr.Connect(static_cast<int32_t>(kind), 0, 16000, 128000, "COM1"), 0);
  }
  test::TempPrefix prefix;
  ClientConnectMgr mgr;
};

TEST_F(ClientFiltersTest, AddAndRemoveChangeTableAndDataAsSpecifiedByCase) {
  const Bytes a = J1939Entry(0xF0), b = J1939Entry(0xF1), c = J1939Entry(0xF2);
  const Bytes x = CanEntry(1), y = CanEntry(2), z = CanEntry(3);
  const FilterCase cases[] = {
      {"J1708 add with a repeat",
       kind::kJ1708,
       1,
       {},
       true,
       {0x80, 0x80, 0x81},
       {0x80, 0x81},
       {0x80, 0x81}},
      {"J1708 add of what is there", kind::kJ1708, 1, {0x80, 0x81}, true, {0x80}, {}, {0x80, 0x81}},
      {"J1708 add keeps only new entries, in order",
       kind::kJ1708,
       1,
       {0x80, 0x81},
       true,
       {0x82, 0x80, 0x83},
       {0x82, 0x83},
       {0x80, 0x81, 0x82, 0x83}},
      {"J1708 remove keeps the removed entries",
       kind::kJ1708,
       1,
       {0x80, 0x81, 0x82},
       false,
       {0x81, 0x99, 0x80},
       {0x81, 0x80},
       {0x82}},
      {"J1708 remove of what is not there", kind::kJ1708, 1, {0x80}, false, {0x99}, {}, {0x80}},
      {"J1939 add", kind::kJ1939, 7, a, true, Join({b, a, c}), Join({b, c}), Join({a, b, c})},
      {"J1939 remove from the middle", kind::kJ1939, 7, Join({a, b, c}), false, b, b, Join({a, c})},
      {"CAN remove of what is not there", kind::kCan, 9, Join({x, y}), false, z, {}, Join({x, y})},
      {"CAN remove of the first, twice asked", kind::kCan, 9, Join({x, y, z}), false, Join({x, x}),
       x, Join({y, z})},
      {"kind 4 add",
       kind::kKind4,
       2,
       {0x00, 0x10},
       true,
       {0x20, 0x00, 0x00, 0x10},
       {0x20, 0x00},
       {0x00, 0x10, 0x20, 0x00}},
  };
  // Each case gets its own TempPrefix and ClientConnectMgr, so no case starts with entries or
  // flags left by an earlier one.
  for (const FilterCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    test::TempPrefix casePrefix;
    ClientConnectMgr client;
    ASSERT_NE(client.ClaimSlot(), kNoClientIndex);
    ASSERT_EQ(client.Connect(static_cast<int32_t>(fc.kind), 0, 16000, 128000, "COM1"), 0);
    // tableBefore goes in through AddFilters itself. An empty tableBefore means a call with length
    // 0, which must also answer 0.
    Bytes before = fc.tableBefore;
    uint16_t n = static_cast<uint16_t>(before.size());
    ASSERT_EQ(client.Filters().AddFilters(before.data(), &n, fc.entrySize), 0);
    ClientSlot* slot = client.Slot();
    // The flags are set to the opposite of what a successful add leaves. The expectations below
    // can then tell whether the call touched them.
    slot->passAll = 1;  // to see whether the operation changes the flags
    slot->discardAll = 1;
    slot->receiveEnabled = 0;

    Bytes data = fc.data;
    uint16_t length = static_cast<uint16_t>(data.size());
    const uint16_t result =
        fc.add ? client.Filters().AddFilters(data.data(), &length, fc.entrySize)
               : client.Filters().RemoveFilters(data.data(), &length, fc.entrySize);
    // Every case expects 0, including removals of entries the table does not hold.
    EXPECT_EQ(result, 0);
    // `length` now counts only the bytes that changed the table. In "J1708 add with a repeat",
    // data 80 80 81 becomes 80 81 with length 2, because the second 80 was already added by the
    // time it was reached.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + length), fc.dataAfter);
    EXPECT_EQ(Table(*slot, fc.entrySize), fc.tableAfter);
    // True only when at least one new entry went in. "J1708 add of what is there" therefore
    // expects the flags left as set above.
    const bool added = fc.add && !fc.dataAfter.empty();
    // Adding a new entry switches reception on and leaves the all-pass / all-discard state;
    // removing never changes the flags.
    EXPECT_EQ(slot->passAll, added ? 0 : 1);
    EXPECT_EQ(slot->discardAll, added ? 0 : 1);
    EXPECT_EQ(slot->receiveEnabled, added ? 1 : 0);
  }
}

// Byte 3 is set to 1 in the first 250 entries so that none of them equals the ten added later
// (byte 3 is 0). The table then has room for only six of those ten.
TEST_F(ClientFiltersTest, TableHolds256EntriesAndKeepsWhatFitted) {
  Connect(kind::kJ1939);
  Bytes data;
  for (int i = 0; i < 250; ++i) {
    Bytes e = J1939Entry(static_cast<uint8_t>(i));
    e[3] = 1;  // distinct from the entries below
    data.insert(data.end(), e.begin(), e.end());
  }
  uint16_t length = static_cast<uint16_t>(data.size());
  ASSERT_EQ(mgr.Filters().AddFilters(data.data(), &length, 7), 0);
  ASSERT_EQ(mgr.Slot()->filterCount, 250);

  Bytes more;
  for (int i = 0; i < 10; ++i) {
    Bytes e = J1939Entry(static_cast<uint8_t>(i));
    more.insert(more.end(), e.begin(), e.end());
  }
  length = static_cast<uint16_t>(more.size());
  // When the table overflows, the call answers 161. It keeps 256 entries, trims length to the six
  // entries that went in, and leaves them at the front of the data.
  EXPECT_EQ(mgr.Filters().AddFilters(more.data(), &length, 7), 161);
  EXPECT_EQ(mgr.Slot()->filterCount, 256);
  EXPECT_EQ(length, 6 * 7);  // the six that fitted stay in the table
  EXPECT_EQ(Bytes(more.begin(), more.begin() + 7), J1939Entry(0));
}

TEST_F(ClientFiltersTest, PassAndDiscardEmptyTheTable) {
  Connect(kind::kJ1708);
  uint8_t data[3] = {0x80, 0x81, 0x82};
  uint16_t length = 3;
  ASSERT_EQ(mgr.Filters().AddFilters(data, &length, 1), 0);
  // Each call empties the table and sets its own flag while clearing the other.
  EXPECT_EQ(mgr.Filters().SetAllFiltersPass(), 0);
  EXPECT_EQ(mgr.Slot()->filterCount, 0);
  EXPECT_EQ(mgr.Slot()->filterTable[0], 0);
  EXPECT_EQ(mgr.Slot()->passAll, 1);
  EXPECT_EQ(mgr.Slot()->discardAll, 0);
  length = 3;
  ASSERT_EQ(mgr.Filters().AddFilters(data, &length, 1), 0);
  EXPECT_EQ(mgr.Filters().SetAllFiltersDiscard(), 0);
  EXPECT_EQ(mgr.Slot()->filterCount, 0);
  EXPECT_EQ(mgr.Slot()->passAll, 0);
  EXPECT_EQ(mgr.Slot()->discardAll, 1);
}

// No slot is claimed and no connection made, so every filter operation answers 129.
TEST(ClientFilters, OperationsWithoutAClientIndexAnswer129) {
  test::TempPrefix prefix;
  ClientConnectMgr mgr;
  uint8_t data[1] = {0x80};
  uint16_t length = 1;
  EXPECT_EQ(mgr.Filters().SetAllFiltersPass(), 129);
  EXPECT_EQ(mgr.Filters().SetAllFiltersDiscard(), 129);
  EXPECT_EQ(mgr.Filters().AddFilters(data, &length, 1), 129);
  EXPECT_EQ(mgr.Filters().RemoveFilters(data, &length, 1), 129);
  EXPECT_EQ(mgr.Filters().SetJ1708Mode(1), 129);
  EXPECT_EQ(mgr.Filters().SetEcho(1), 129);
  EXPECT_EQ(mgr.Filters().SetMessageReceive(1), 129);
}

}  // namespace
}  // namespace zel
