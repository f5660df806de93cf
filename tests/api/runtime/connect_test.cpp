// The connection client without a server: attaching and creating the block, claiming client
// indexes across processes, the protocol-compatibility rules, and the release by Detach.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "api/runtime/client_connect_mgr.h"
#include "common/protocol_kind.h"
#include "ipc/client_object_names.h"
#include "platform/event.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::ChildProcess;

// Exercises ClientConnectMgr with no server running. The first manager creates and initialises the
// shared block, and later managers attach to it and count themselves in. ClaimSlot hands out a
// client index, Connect fills the claimed slot and applies the protocol-compatibility rules, and
// Detach undoes both. ClaimAndConnect follows the order these need: claim first, then connect, and
// release the index when the connect is refused. Child processes attach to the same block, which
// lets the tests check concurrent claims and a mutex left held by a process that died.
constexpr uint32_t kOutputLimit = 16000;
constexpr uint32_t kInputSize = 128000;
using namespace kind;

// Claims an index and connects, as the API client does before its connect request; the
// index is given back when the connect is refused.
uint16_t ClaimAndConnect(ClientConnectMgr& mgr, int32_t kind, uint8_t flag = 0,
                         const char* port = "COM1") {
  // 131 is returned without calling Connect when no index can be claimed.
  if (mgr.ClaimSlot() == kNoClientIndex) return 131;
  const uint16_t result = mgr.Connect(kind, flag, kOutputLimit, kInputSize, port);
  // Releasing on refusal leaves the slot free; the compatibility test relies on this when it
  // expects slot 1 still free after a refused kind.
  if (result != 0) mgr.ReleaseSlot(mgr.ClientIndex());
  return result;
}

// Whether the named input queue of an index exists shows whether Connect created it or Detach
// removed it.
bool InputQueueExists(uint8_t index) {
  return platform::SharedMemory::Exists(ClientObjectName(ClientObject::kInputQueue, index).c_str());
}

TEST(ConnectionClient, FirstManagerCreatesAndInitialisesTheBlock) {
  test::TempPrefix prefix;
  // Under a fresh prefix the block must not exist yet, so the manager below is the one that
  // creates it.
  ASSERT_FALSE(platform::SharedMemory::Exists("ConnectMgrMem"));
  ClientConnectMgr first;
  ASSERT_TRUE(first.IsAttached());
  ConnectionBlock* block = first.Block();
  for (const ClientSlot& slot : block->slots) EXPECT_EQ(slot.clientIndex, kFreeClientIndex);
  EXPECT_EQ(block->nextNotifyId, 1);
  EXPECT_EQ(block->attachCount, 1);
  EXPECT_EQ(first.LinkState(), kLinkDown);
  EXPECT_EQ(first.ClientIndex(), kNoClientIndex);
  // The default request time-out is 10000 ms until a 215 command changes it.
  EXPECT_EQ(first.RequestTimeout(), 10000u);

  // A second manager opens the same block and counts itself in; it wipes nothing.
  ASSERT_EQ(ClaimAndConnect(first, kJ1708), 0);
  ClientConnectMgr second;
  EXPECT_EQ(second.Block()->attachCount, 2);
  EXPECT_EQ(second.Block()->j1708Clients, 1);
  EXPECT_EQ(second.Block()->slots[first.ClientIndex()].protocolKind, kJ1708);
}

TEST(ConnectionClient, ConnectInitialisesTheSlotAndLeavesTheClientUnlinked) {
  test::TempPrefix prefix;
  ClientConnectMgr mgr;
  // Connect without a claimed index answers 129.
  EXPECT_EQ(mgr.Connect(kJ1708, 0, kOutputLimit, kInputSize, "COM1"), 129);  // no index
  ClientSlot* slot = &mgr.Block()->slots[0];
  // Slot 0 is filled with 0x5A so that each expectation below shows Connect wrote that field
  // rather than finding it already set.
  std::memset(slot, 0x5A, sizeof *slot);  // left over from an earlier client
  ASSERT_EQ(ClaimAndConnect(mgr, kJ1939, 1), 0);
  ASSERT_EQ(mgr.ClientIndex(), 0);
  EXPECT_EQ(slot->clientIndex, 0);
  EXPECT_EQ(slot->protocolKind, kJ1939);
  EXPECT_EQ(slot->receiveEnabled, 1);
  EXPECT_EQ(slot->discardAll, 1);
  EXPECT_EQ(slot->passAll, 0);
  EXPECT_EQ(slot->filterCount, 0);
  EXPECT_EQ(slot->status, 0);
  EXPECT_EQ(slot->windowHandle, 0u);
  // Flag 1 on the J1939 connect turns packetizing on in the block.
  EXPECT_EQ(mgr.Block()->j1939Packetizing, 1);
  EXPECT_TRUE(InputQueueExists(0));
  // Not linked until the connect request succeeds: requests other than 101/102 answer 142.
  EXPECT_EQ(mgr.LinkState(), kLinkDown);
  uint8_t reply[8] = {};
  // Until the link is up, 209 and 103 answer 142, and ReadMessage returns the same code negated.
  EXPECT_EQ(mgr.Request(209, reply, sizeof reply, 1, 0), 142);
  uint8_t message[4] = {1, 2, 3, 4};
  EXPECT_EQ(mgr.Request(103, message, sizeof message, 0, 0), 142);
  EXPECT_EQ(mgr.ReadMessage(reply, sizeof reply, 1), -142);
}

ZEL_TEST_CHILD(ClaimTwo) {
  ClientConnectMgr mgr;
  platform::Event go = platform::Event::CreateNamed("RtClaimGo", true);
  // Every child waits on the same named event, so the claims start together once the parent sets
  // it; 250 reports a failed attach or a wait that timed out.
  if (!mgr.IsAttached() || go.Wait(30000) != platform::WaitResult::kSignalled) return 250;
  const uint8_t a = mgr.ClaimSlot();
  const uint8_t b = mgr.ClaimSlot();
  // An index above 15 is reported as 251.
  if (a > 15 || b > 15) return 251;
  // Both indexes are packed into the exit code: 3 and 7 give 3 × 16 + 7 = 55, which the parent
  // splits with / 16 and % 16.
  return a * 16 + b;  // the claims stay: nobody releases them
}

TEST(ConnectionClient, ClaimsFromManyProcessesAtOnceNeverCollide) {
  test::TempPrefix prefix;
  ClientConnectMgr parent;  // keeps the block alive
  platform::Event go = platform::Event::CreateNamed("RtClaimGo", true);
  ChildProcess children[8];
  for (ChildProcess& c : children) c = ChildProcess::Start("ClaimTwo");
  // 9 counts the parent plus eight children, so every child has attached before go is set.
  ASSERT_TRUE(test::WaitUntil([&] { return parent.Block()->attachCount == 9; }));
  go.Set();
  std::set<int> indexes;
  for (ChildProcess& c : children) {
    const int code = c.Wait();
    ASSERT_LT(code, 250);
    indexes.insert(code / 16);
    indexes.insert(code % 16);
  }
  // Eight children making two claims each give sixteen distinct indexes only if no two claims got
  // the same one.
  EXPECT_EQ(indexes.size(), 16u);
  EXPECT_EQ(parent.ClaimSlot(), kNoClientIndex);  // the seventeenth
}

// One row: the first client's kind and flag, the second client's kind and flag, and the result the
// second Connect should give.
struct CompatibilityCase {
  const char* name;
  int32_t firstKind;
  uint8_t firstFlag;
  int32_t secondKind;
  uint8_t secondFlag;
  uint16_t expected;
};

TEST(ConnectionClient, CompatibilityRulesDecideTheSecondClient) {
  const CompatibilityCase cases[] = {
      {"SIP after J1708", kJ1708, 0, kSip, 0, 441},
      {"J1708 after SIP", kSip, 0, kJ1708, 0, 441},
      {"SIP after SIP", kSip, 0, kSip, 0, 441},
      {"CAN after SIP", kSip, 0, kCan, 0, 441},
      {"kind 4 after J1708", kJ1708, 0, kKind4, 0, 441},
      {"J1708 after kind 4", kKind4, 0, kJ1708, 0, 441},
      {"CAN after J1939", kJ1939, 0, kCan, 0, 441},
      {"J1939 after CAN", kCan, 0, kJ1939, 0, 441},
      {"raw J1708 after J1708", kJ1708, 0, kJ1708, 1, 149},
      {"J1939 unpacketized after packetized", kJ1939, 1, kJ1939, 0, 232},
      {"J1939 packetized after unpacketized", kJ1939, 0, kJ1939, 1, 232},
      {"kind 6", kJ1708, 0, 6, 0, 136},
      {"kind 0", kJ1708, 0, 0, 0, 136},
      {"J1939 after J1708", kJ1708, 0, kJ1939, 0, 0},
      {"J1708 after raw J1708", kJ1708, 1, kJ1708, 0, 0},
      {"J1939 packetized twice", kJ1939, 1, kJ1939, 1, 0},
      {"CAN after kind 4", kKind4, 0, kCan, 0, 0},
  };
  for (const CompatibilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempPrefix prefix;
    ClientConnectMgr first;
    ClientConnectMgr second;
    // The first client passes an empty port and the second passes "COM3", so the port check below
    // shows the second Connect wrote it.
    ASSERT_EQ(ClaimAndConnect(first, c.firstKind, c.firstFlag, ""), 0);
    ConnectionBlock before;
    // Byte copy of the block taken before the second connect, compared with the block after a
    // refusal.
    std::memcpy(&before, first.Block(), sizeof before);
    EXPECT_EQ(ClaimAndConnect(second, c.secondKind, c.secondFlag, "COM3"), c.expected);
    const ConnectionBlock* block = first.Block();
    // The port name is recorded whether or not the kind is accepted.
    EXPECT_STREQ(block->portName, "COM3");
    if (c.expected != 0) {
      // Nothing counted, no queue left behind, the slot untouched.
      EXPECT_EQ(std::memcmp(&block->j1708Mode, &before.j1708Mode, 7), 0);
      EXPECT_FALSE(InputQueueExists(1));
      EXPECT_EQ(block->slots[1].clientIndex, kFreeClientIndex);
    } else {
      // When accepted, the second client holds index 1 and has its own input queue.
      EXPECT_TRUE(InputQueueExists(1));
      EXPECT_EQ(block->slots[1].protocolKind, c.secondKind);
    }
  }
}

TEST(ConnectionClient, DetachUncountsTheProtocolAndFreesSlotAndIndex) {
  test::TempPrefix prefix;
  ClientConnectMgr j1708;
  ASSERT_EQ(ClaimAndConnect(j1708, kJ1708, 1), 0);
  ASSERT_EQ(j1708.Filters().SetAllFiltersPass(), 0);
  const uint8_t index = j1708.ClientIndex();
  ConnectionBlock* block = j1708.Block();
  // Connecting J1708 with flag 1 set the block's j1708Mode to 1.
  EXPECT_EQ(block->j1708Mode, 1);
  j1708.Detach();
  EXPECT_EQ(j1708.ClientIndex(), kNoClientIndex);
  EXPECT_EQ(j1708.LinkState(), kLinkDown);
  EXPECT_EQ(block->j1708Clients, 0);
  // Detaching the last J1708 client also puts the mode back to 0.
  EXPECT_EQ(block->j1708Mode, 0);
  EXPECT_EQ(block->slotClaimed[index], 0u);
  const ClientSlot& slot = block->slots[index];
  EXPECT_EQ(slot.clientIndex, kFreeClientIndex);
  EXPECT_EQ(slot.protocolKind, 0);
  EXPECT_EQ(slot.discardAll, 1);
  EXPECT_EQ(slot.passAll, 0);
  EXPECT_EQ(slot.receiveEnabled, 0);
  EXPECT_FALSE(InputQueueExists(index));
  j1708.Detach();  // a second Detach changes nothing
  EXPECT_EQ(block->j1708Clients, 0);

  // SIP needs every other client gone; the last J1939 client takes its packetizing along.
  ClientConnectMgr sip;
  // SIP is accepted here because the J1708 client has detached.
  ASSERT_EQ(ClaimAndConnect(sip, kSip), 0);
  sip.Detach();
  ClientConnectMgr packetized;
  ClientConnectMgr plain;
  ASSERT_EQ(ClaimAndConnect(packetized, kJ1939, 1), 0);
  packetized.Detach();
  // Once the packetized client detaches, packetizing returns to 0, so the unpacketized connect
  // below is accepted instead of answering 232.
  EXPECT_EQ(block->j1939Packetizing, 0);
  EXPECT_EQ(ClaimAndConnect(plain, kJ1939, 0), 0);
}

ZEL_TEST_CHILD(DieHoldingConxnMutex) {
  ConnectionBlockMapping mapping;
  // Any lock result other than acquired exits with 2.
  if (mapping.ConxnMutex().Lock() != platform::LockResult::kAcquired) return 2;
  return 0;  // ends holding the mutex
}

TEST(ConnectionClient, MutexAbandonedByADeadProcessCountsAsAcquired) {
  test::TempPrefix prefix;
  ClientConnectMgr mgr;
  ASSERT_EQ(ClaimAndConnect(mgr, kJ1708), 0);
  ChildProcess child = ChildProcess::Start("DieHoldingConxnMutex");
  // An exit code of 0 means the child ended while still holding the mutex.
  ASSERT_EQ(child.Wait(), 0);
  // The filter call needs the mutex the child died holding, and it still succeeds.
  EXPECT_EQ(mgr.Filters().SetAllFiltersPass(), 0);
  EXPECT_EQ(mgr.Slot()->passAll, 1);
  EXPECT_EQ(mgr.Filters().SetAllFiltersDiscard(), 0);  // and it is free again afterwards
  EXPECT_EQ(mgr.Slot()->discardAll, 1);
}

}  // namespace
}  // namespace zel
