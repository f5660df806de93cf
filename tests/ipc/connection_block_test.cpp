// ConnectionBlock: initialisation by whichever side comes first, client-index claims (also
// two processes at once), the protocol-compatibility rules, notification ids, object names.

#include "ipc/connection_block.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/client_object_names.h"
#include "ipc/connection_block_mapping.h"
#include "platform/event.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::ChildProcess;

// A block in ordinary memory, initialised as a new mapping would be.
struct PlainBlock {
  // The block lives on the heap and goes through InitialiseBlock before any test sees it, so every
  // test starts from the state a freshly created mapping is expected to have.
  PlainBlock() : block(std::make_unique<ConnectionBlock>()) { InitialiseBlock(*block); }
  ConnectionBlock& operator*() { return *block; }
  ConnectionBlock* operator->() { return block.get(); }
  std::unique_ptr<ConnectionBlock> block;
};

// Shared by the in-memory tests and the cross-process test, so a block initialised by either side
// of a real mapping is held to the same expectations. attachCount is left out because it depends
// on who opened the block first.
void ExpectFreshBlock(const ConnectionBlock& b) {
  for (int i = 0; i < kMaxClients; ++i) {
    // 0xFF marks a slot with no client index.
    EXPECT_EQ(b.slots[i].clientIndex, 0xFF) << i;
    EXPECT_EQ(b.slots[i].protocolKind, 0) << i;
    EXPECT_EQ(b.slotClaimed[i], 0u) << i;
  }
  EXPECT_EQ(b.nextNotifyId, 1);
  EXPECT_EQ(b.reserved4, 0);
  // The five uint8_t counters are promoted to int before they are added, so the sum is 0 only when
  // every counter is 0.
  EXPECT_EQ(b.j1708Clients + b.j1939Clients + b.canClients + b.kind4Clients + b.sipClients, 0);
  EXPECT_EQ(b.portName[0], '\0');
}

TEST(ConnectionBlockTest, InitialisedBlock) {
  PlainBlock b;
  ExpectFreshBlock(*b);
  EXPECT_EQ(b->attachCount, 0);
}

// Claims hand out the lowest free index, 0 upward. Once all kMaxClients are taken, a claim returns
// kFreeClientIndex rather than reusing a held index.
TEST(ConnectionBlockTest, SeventeenthClaimFindsNoIndex) {
  PlainBlock b;
  for (int i = 0; i < kMaxClients; ++i) EXPECT_EQ(ClaimClientIndex(*b), i);
  EXPECT_EQ(ClaimClientIndex(*b), kFreeClientIndex);
  ReleaseClientIndex(*b, 9);
  EXPECT_EQ(b->slotClaimed[9], 0u);
  // After 9 is released it is the only free index, so the next claim must return exactly 9.
  EXPECT_EQ(ClaimClientIndex(*b), 9);  // the first free index again
  // An index past kMaxClients frees nothing, so the following claim still finds every index taken.
  ReleaseClientIndex(*b, 0xFF);        // out of range: ignored
  EXPECT_EQ(ClaimClientIndex(*b), kFreeClientIndex);
}

// Two adds then three removes: the third remove finds the count at 0 and leaves it there instead
// of wrapping.
TEST(ConnectionBlockTest, AttachCountNeverWrapsBelowZero) {
  PlainBlock b;
  EXPECT_EQ(AddAttach(*b), 1);
  EXPECT_EQ(AddAttach(*b), 2);
  EXPECT_EQ(RemoveAttach(*b), 1);
  EXPECT_EQ(RemoveAttach(*b), 0);
  EXPECT_EQ(RemoveAttach(*b), 0);
  EXPECT_EQ(b->attachCount, 0);
}

// Each process's share of the attach count is kept by its lifetime token, so that the share of
// a process that died can be taken off without touching anyone else's.
TEST(ConnectionBlockTest, AttachSharesFollowTheirProcesses) {
  // Trace: live 1, dead 2 and 3, token 0 makes 4. One dead remove gives 3, leaving the dead token
  // one share. The sweep drops that share, returns 1 and leaves 2: live plus token 0.
  PlainBlock b;
  constexpr uint32_t kLive = 0x1111, kDead = 0x2222;
  EXPECT_EQ(AddAttach(*b, kLive), 1);
  EXPECT_EQ(AddAttach(*b, kDead), 2);
  EXPECT_EQ(AddAttach(*b, kDead), 3);
  EXPECT_EQ(AddAttach(*b, 0), 4);  // a share nobody can be told about
  EXPECT_EQ(RemoveAttach(*b, kDead), 3);
  // Static so that the captureless lambda can read it without capturing anything.
  static uint32_t deadToken = kDead;
  // The predicate answers whether a token's process is still alive, and only shares whose token
  // fails it are taken off.
  EXPECT_EQ(RemoveDeadAttaches(*b, [](uint32_t token) { return token != deadToken; }), 1u);
  EXPECT_EQ(b->attachCount, 2);
  // A count-out arriving after the dead process's share went changes nothing.
  EXPECT_EQ(RemoveAttach(*b, kDead), 2);
  EXPECT_EQ(RemoveAttach(*b, kLive), 1);
  EXPECT_EQ(RemoveAttach(*b, 0), 0);
  // Once every share is gone, no entry of the table keeps a token.
  for (const AttachEntry& entry : b->attachTable) EXPECT_EQ(entry.token, 0u);
}

// One connection made before the one under test.
struct Connect {
  int32_t kind;
  uint8_t flag;
};

// expected is the result code CheckAndCountProtocol must return for kind and flag once every
// connection in before has been accepted.
struct CompatCase {
  const char* what;
  std::vector<Connect> before;  // connected first, each must be accepted
  int32_t kind;
  uint8_t flag;
  uint16_t expected;
};

// Kinds are raw values: 1 SIP, 2 J1708, 3 J1939, 4 fourth kind, 5 CAN. The table encodes these
// rules. SIP shares with nothing, either way round (441). J1708 and kind 4 exclude each other, and
// so do J1939 and CAN (441). Raw J1708 (flag 1) needs no other J1708 client (149). A J1939
// packetizing flag must match the one in force (232). Kinds outside 1..5 give 136.
const CompatCase kCompatCases[] = {
    {"SIP alone", {}, 1, 0, kOk},
    {"SIP after SIP", {{kind::kSip, 0}}, 1, 0, 441},
    {"SIP after J1708", {{kind::kJ1708, 0}}, 1, 0, 441},
    {"SIP after J1939", {{kind::kJ1939, 0}}, 1, 0, 441},
    {"SIP after CAN", {{kind::kCan, 0}}, 1, 0, 441},
    {"SIP after kind 4", {{kind::kKind4, 0}}, 1, 0, 441},
    {"J1708 after SIP", {{kind::kSip, 0}}, 2, 0, 441},
    {"J1939 after SIP", {{kind::kSip, 0}}, 3, 0, 441},
    {"kind 4 after SIP", {{kind::kSip, 0}}, 4, 0, 441},
    {"CAN after SIP", {{kind::kSip, 0}}, 5, 0, 441},
    {"J1708 after kind 4", {{kind::kKind4, 0}}, 2, 0, 441},
    {"kind 4 after J1708", {{kind::kJ1708, 0}}, 4, 0, 441},
    {"J1939 after CAN", {{kind::kCan, 0}}, 3, 0, 441},
    {"CAN after J1939", {{kind::kJ1939, 0}}, 5, 0, 441},
    {"J1708 beside J1939 and CAN is fine", {{kind::kJ1939, 0}, {kind::kJ1708, 0}}, 2, 0, kOk},
    {"kind 4 beside CAN", {{kind::kCan, 0}, {kind::kCan, 0}}, 4, 0, kOk},
    {"second J1708", {{kind::kJ1708, 0}}, 2, 0, kOk},
    {"raw J1708 alone", {}, 2, 1, kOk},
    {"raw J1708 after J1708", {{kind::kJ1708, 0}}, 2, 1, 149},
    {"raw J1708 after raw J1708", {{kind::kJ1708, 1}}, 2, 1, 149},
    {"J1939 packetizing 0 after 1", {{kind::kJ1939, 1}}, 3, 0, 232},
    {"J1939 packetizing 1 after 0", {{kind::kJ1939, 0}}, 3, 1, 232},
    {"J1939 same packetizing", {{kind::kJ1939, 1}}, 3, 1, kOk},
    {"kind 0", {}, 0, 0, 136},
    {"kind 6", {}, 6, 0, 136},
    {"link kind 7 is no client kind", {}, 7, 0, 136},
    {"negative kind", {}, -1, 0, 136},
};

// Counters are checked only for accepted connects, so the default branch is reached for kind 5
// alone.
uint8_t& CounterOf(ConnectionBlock& b, int32_t kind) {
  switch (kind) {
    case 1:
      return b.sipClients;
    case 2:
      return b.j1708Clients;
    case 3:
      return b.j1939Clients;
    case 4:
      return b.kind4Clients;
    default:
      return b.canClients;
  }
}

TEST(ConnectionBlockTest, ProtocolCompatibilityTable) {
  for (const CompatCase& c : kCompatCases) {
    SCOPED_TRACE(c.what);
    PlainBlock b;
    for (size_t i = 0; i < c.before.size(); ++i) {
      // Each earlier connection takes its own slot, and it must be accepted or the case tests
      // nothing.
      ASSERT_EQ(CheckAndCountProtocol(*b, b->slots[i], static_cast<int32_t>(c.before[i].kind),
                                      c.before[i].flag),
                kOk);
    }
    // Slot 15 is past any before list. Its address flags are raised so that a J1939 connect can be
    // seen lowering them.
    ClientSlot& slot = b->slots[15];
    slot.addressClaimed = 1;
    slot.addressLost = 1;
    // A full byte copy: a refused connect must leave the whole block, the slot flags included,
    // exactly as it was.
    const ConnectionBlock before = *b;
    EXPECT_EQ(CheckAndCountProtocol(*b, slot, c.kind, c.flag), c.expected);
    if (c.expected != kOk) {
      EXPECT_EQ(std::memcmp(&before, b.block.get(), sizeof before), 0) << "block changed";
      continue;
    }
    // An accepted connect raises its own counter by exactly one.
    EXPECT_EQ(CounterOf(*b, c.kind), CounterOf(const_cast<ConnectionBlock&>(before), c.kind) + 1);
    if (c.kind == 2 && c.flag == 1) {
      EXPECT_EQ(b->j1708Mode, 1);
    }
    // A J1939 connect records its packetizing flag block-wide and clears the slot's address-claim
    // state.
    if (c.kind == 3) {
      EXPECT_EQ(b->j1939Packetizing, c.flag);
      EXPECT_EQ(slot.addressClaimed, 0);
      EXPECT_EQ(slot.addressLost, 0);
    }
  }
}

// Two packetizing-1 J1939 clients force 232 on a packetizing-0 one. The flag only returns to 0
// when the last of them is released.
TEST(ConnectionBlockTest, ReleaseUndoesTheCountsAndFlags) {
  PlainBlock b;
  ClientSlot& s = b->slots[0];
  ASSERT_EQ(CheckAndCountProtocol(*b, s, 3, 1), kOk);
  ASSERT_EQ(CheckAndCountProtocol(*b, s, 3, 1), kOk);
  EXPECT_EQ(CheckAndCountProtocol(*b, s, 3, 0), 232);
  ReleaseProtocol(*b, 3);
  EXPECT_EQ(b->j1939Packetizing, 1);  // one J1939 client left
  ReleaseProtocol(*b, 3);
  EXPECT_EQ(b->j1939Packetizing, 0);
  EXPECT_EQ(CheckAndCountProtocol(*b, s, 3, 0), kOk);  // packetizing 0 accepted now
  ReleaseProtocol(*b, 3);

  // Releasing the raw J1708 client resets j1708Mode and its counter. That leaves every counter at
  // 0, so SIP is accepted.
  ASSERT_EQ(CheckAndCountProtocol(*b, s, 2, 1), kOk);
  EXPECT_EQ(b->j1708Mode, 1);
  ReleaseProtocol(*b, 2);
  EXPECT_EQ(b->j1708Mode, 0);
  EXPECT_EQ(b->j1708Clients, 0);
  EXPECT_EQ(CheckAndCountProtocol(*b, s, 1, 0), kOk);  // SIP once the J1708 client left
  ReleaseProtocol(*b, 1);
  ReleaseProtocol(*b, 1);  // a counter never goes below 0
  EXPECT_EQ(b->sipClients, 0);
}

// Ids are handed out 1..127 in order, and nextNotifyId wraps from 127 back to 1. With all 127 out,
// a take returns 160, leaves *id and the block untouched.
TEST(ConnectionBlockTest, NotificationIdsWrapFrom127To1And160WhenAllAreOut) {
  PlainBlock b;
  uint8_t id = 0;
  for (int n = 1; n <= 127; ++n) {
    ASSERT_EQ(TakeNotifyId(*b, &id), kOk);
    ASSERT_EQ(id, n);
  }
  EXPECT_EQ(b->nextNotifyId, 1);  // after 127 comes 1
  const ConnectionBlock before = *b;
  id = 0;
  EXPECT_EQ(TakeNotifyId(*b, &id), 160);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(std::memcmp(&before, b.block.get(), sizeof before), 0);

  // Freeing 1 lets exactly 1 be taken again. Ids 0 and 200 lie outside 1..127 and are ignored, so
  // with 1..127 out once more the next take fails.
  FreeNotifyId(*b, 1);
  ASSERT_EQ(TakeNotifyId(*b, &id), kOk);
  EXPECT_EQ(id, 1);
  FreeNotifyId(*b, 0);                    // ignored
  FreeNotifyId(*b, 200);                  // ignored
  EXPECT_EQ(TakeNotifyId(*b, &id), 160);  // 2 is still out

  // A nextNotifyId outside 1..127 (someone wrote it) starts again at 1 instead of indexing
  // beyond notifyIdInUse.
  PlainBlock c;
  c->nextNotifyId = 200;
  ASSERT_EQ(TakeNotifyId(*c, &id), kOk);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(c->nextNotifyId, 2);
}

// At most 19 characters are kept, plus the terminator. A name is written only while portName is
// empty, so the later "LPT1" changes nothing.
TEST(ConnectionBlockTest, PortNameIsRecordedOnlyWhenEmpty) {
  PlainBlock b;
  RecordPortName(*b, "COM12345678901234567890");
  EXPECT_STREQ(b->portName, "COM1234567890123456");  // 19 characters kept
  RecordPortName(*b, "LPT1");
  EXPECT_STREQ(b->portName, "COM1234567890123456");
}

// Each name is a fixed prefix for the object plus the index as two zero-padded digits. For
// kConnectEvent1 with index 12 this gives "ZEL_ConnectEvent1" followed by "12".
TEST(ClientObjectNames, FormatsTwoDigitIndexes) {
  struct {
    ClientObject object;
    int index;
    const char* name;
  } cases[] = {
      {ClientObject::kInputQueue, 0, "ZEL_InputQ00"},
      {ClientObject::kInputQueue, 15, "ZEL_InputQ15"},
      {ClientObject::kSendOkEvent, 3, "ZEL_SendOkEvent03"},
      {ClientObject::kReadOkEvent, 9, "ZEL_ReadOkEvent09"},
      {ClientObject::kCommandOkEvent, 10, "ZEL_CommandOkEvent10"},
      {ClientObject::kConnectEvent1, 12, "ZEL_ConnectEvent112"},
      {ClientObject::kConnectEvent2, 1, "ZEL_ConnectEvent201"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ClientObjectName(c.object, c.index).c_str(), c.name);
}

// ---- Across processes ----

constexpr const char* kDoneEvent = "BlockTestDone";

// Opens the block as the server would (no attach) or as a library (attach), reports on
// `Ready` and holds the block until the parent sets the done event.
ZEL_TEST_CHILD(BlockOpener) {
  // Arguments are the side, an optional "mustCreate", and a last argument that suffixes the Ready
  // event so that several children can report separately.
  const bool library = args.at(0) == "library";
  platform::Event done = platform::Event::CreateNamed(kDoneEvent, true, false);
  ConnectionBlockMapping mapping;
  if (!mapping.IsOpen()) return 2;
  // Exit 3 tells the parent that this child, not someone else, was meant to have created and
  // initialised the block.
  if (args.size() > 1 && args[1] == "mustCreate" && !mapping.Created()) return 3;
  // Only the library side attaches; the server side opens without adding to attachCount.
  if (library) mapping.AddAttach();
  platform::Event ready = platform::Event::CreateNamed(("Ready" + args.back()).c_str());
  ready.Set();
  // Exit codes: 0 when done is set within 60 s, 2 when the mapping fails, 3 when it was not
  // created here, 4 on timeout.
  return done.Wait(60000) == platform::WaitResult::kSignalled ? 0 : 4;
}

// For each side, the child creates the block and the parent opens it only after Ready0. The parent
// must therefore see Created() false and a fresh block, with attachCount 1 only when a library
// created it.
TEST(ConnectionBlockProcesses, BlockCreatedFirstByEitherSideIsInitialisedAlike) {
  for (const char* side : {"server", "library"}) {
    SCOPED_TRACE(side);
    test::TempPrefix prefix;
    platform::Event done = platform::Event::CreateNamed(kDoneEvent, true, false);
    platform::Event ready = platform::Event::CreateNamed("Ready0");
    ChildProcess child = ChildProcess::Start("BlockOpener", {side, "mustCreate", "0"});
    ASSERT_EQ(ready.Wait(30000), platform::WaitResult::kSignalled);
    ConnectionBlockMapping mapping;
    ASSERT_TRUE(mapping.IsOpen());
    EXPECT_FALSE(mapping.Created());
    ExpectFreshBlock(*mapping.Block());
    EXPECT_EQ(mapping.Block()->attachCount, std::strcmp(side, "library") == 0 ? 1 : 0);
    done.Set();
    EXPECT_EQ(child.Wait(), 0);
  }
}

// Four library children and the parent open at once. If a late initialisation wiped an earlier
// attach, attachCount would stay below 4.
TEST(ConnectionBlockProcesses, SimultaneousOpenersLoseNoAttach) {
  test::TempPrefix prefix;
  platform::Event done = platform::Event::CreateNamed(kDoneEvent, true, false);
  constexpr int kChildren = 4;
  std::vector<ChildProcess> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(ChildProcess::Start("BlockOpener", {"library", std::to_string(i)}));
  }
  // The parent races the children to create the block; whoever initialises, no child's
  // attach may be wiped by a late initialisation.
  ConnectionBlockMapping mapping;
  ASSERT_TRUE(mapping.IsOpen());
  // The children attach on their own schedule, so the count is polled for up to 30 s rather than
  // read once.
  EXPECT_TRUE(test::WaitUntil([&] { return mapping.Block()->attachCount == kChildren; },
                              std::chrono::seconds(30)));
  EXPECT_EQ(mapping.Block()->attachCount, kChildren);
  // These fields show the block was initialised at all, whoever did it.
  EXPECT_EQ(mapping.Block()->nextNotifyId, 1);
  EXPECT_EQ(mapping.Block()->slots[7].clientIndex, 0xFF);
  done.Set();
  for (auto& c : children) EXPECT_EQ(c.Wait(), 0);
}

constexpr const char* kGoEvent = "ClaimGo";

// Claims and releases an index many times; while holding it, marks the slot with its own
// pid and checks nobody else holds the same index.
ZEL_TEST_CHILD(Claimer) {
  const int iterations = std::stoi(args.at(0));
  ConnectionBlockMapping mapping;
  if (!mapping.IsOpen()) return 2;
  platform::Event go = platform::Event::CreateNamed(kGoEvent, true, false);
  if (go.Wait(30000) != platform::WaitResult::kSignalled) return 3;
  // Both identities are nonzero, so connectTime 0 means no claimer owns the slot.
  const uint32_t me = args.at(1) == "a" ? 0xA : 0xB;
  for (int n = 0; n < iterations; ++n) {
    const uint8_t index = mapping.ClaimClientIndex();
    // Two claimers hold at most two indexes at a time. Running out therefore means an index was
    // never released or was handed out twice.
    if (index == kFreeClientIndex) return 4;  // two claimers can never use up 16 indexes
    // connectTime serves as an ownership mark. The exchange returns the previous owner, so a
    // nonzero value means the other process was given the same index.
    std::atomic_ref<uint32_t> owner(mapping.Slot(index)->connectTime);
    if (owner.exchange(me) != 0) return 5;  // someone else holds this index
    // Yielding while the index is held widens the window in which a duplicate claim would show.
    std::this_thread::yield();
    // If the mark is no longer this process's own, another holder wrote it in the meantime.
    if (owner.exchange(0) != me) return 6;
    mapping.ReleaseClientIndex(index);
  }
  return 0;
}

TEST(ConnectionBlockProcesses, TwoProcessesClaimingAtOnceNeverShareAnIndex) {
  test::TempPrefix prefix;
  ConnectionBlockMapping mapping;
  ASSERT_TRUE(mapping.IsOpen());
  platform::Event go = platform::Event::CreateNamed(kGoEvent, true, false);
  // Both children wait on the go event, so their 400000 claims each start together rather than one
  // after the other.
  ChildProcess a = ChildProcess::Start("Claimer", {"400000", "a"});
  ChildProcess b = ChildProcess::Start("Claimer", {"400000", "b"});
  ASSERT_TRUE(go.Set());
  EXPECT_EQ(a.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(b.Wait(std::chrono::seconds(60)), 0);
  // Every claim was released, so no index remains marked claimed.
  for (int i = 0; i < kMaxClients; ++i) EXPECT_EQ(mapping.Block()->slotClaimed[i], 0u) << i;
}

}  // namespace
}  // namespace zel
