// The server's life against the real zelserv process: it waits for its first request, stays
// up while any library instance is attached, refuses connects it cannot serve, and ends with
// exit code 0 once the last instance has left.

#include <gtest/gtest.h>

#include "ipc/connection_block_mapping.h"
#include "ipc/shared_queue.h"
#include "platform/shared_memory.h"
#include "server/core/server_process.h"
#include "server/core/test_client.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::test {
namespace {

constexpr const char* kMissingPort = "\\\\.\\NOPORT";
constexpr uint16_t kPortNotFound = 231;

bool ServerObjectsExist() { return platform::SharedMemory::Exists("CmdBufferZEL"); }

// A library instance in its own process: attaches, waits for "go", connects when asked,
// then leaves with a disconnect (after a good connect) or a detach.
ZEL_TEST_CHILD(LibraryInstance) {
  TestClient client;
  if (!client.Attached()) return 10;
  platform::Event go = platform::Event::CreateNamed(args.at(0).c_str());
  if (go.Wait(20000) != platform::WaitResult::kSignalled) return 11;
  client.SendDetach();
  return 0;
}

TEST(ServerLifecycle, WaitsForTheFirstRequestAndStopsAtTheDetach) {
  TempPrefix prefix;
  ServerProcess server = ServerProcess::Start();
  ASSERT_TRUE(WaitUntil(ServerObjectsExist));
  {
    // An attached instance that has not asked anything yet keeps the server polling.
    TestClient client;
    ASSERT_TRUE(client.Attached());
    EXPECT_EQ(client.Block().attachCount, 1);
    EXPECT_TRUE(server.Running());
    client.SendDetach();
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(client.Block().attachCount, 0);
  }
}

TEST(ServerLifecycle, TwoLibraryInstancesTheSecondDetachStopsTheServer) {
  TempPrefix prefix;
  ServerProcess server = ServerProcess::Start();
  ASSERT_TRUE(WaitUntil(ServerObjectsExist));
  platform::Event goA = platform::Event::CreateNamed("TestGoA");
  platform::Event goB = platform::Event::CreateNamed("TestGoB");
  ChildProcess a = ChildProcess::Start("LibraryInstance", {"TestGoA"});
  ChildProcess b = ChildProcess::Start("LibraryInstance", {"TestGoB"});
  ConnectionBlockMapping block;
  ASSERT_TRUE(WaitUntil([&] { return block.Block()->attachCount == 2; }));

  goA.Set();
  EXPECT_EQ(a.Wait(), 0);
  ASSERT_TRUE(WaitUntil([&] { return block.Block()->attachCount == 1; }));
  EXPECT_TRUE(server.Running());

  goB.Set();
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(block.Block()->attachCount, 0);
}

TEST(ServerLifecycle, ASecondServerOfThePrefixLeavesAtOnce) {
  TempPrefix prefix;
  ServerProcess first = ServerProcess::Start();
  ASSERT_TRUE(WaitUntil(ServerObjectsExist));
  ServerProcess second = ServerProcess::Start();
  EXPECT_EQ(second.Wait(), 0);
  // The first one still serves: it takes the detach and ends.
  EXPECT_TRUE(first.Running());
  TestClient client;
  client.SendDetach();
  EXPECT_EQ(first.Wait(), 0);
}

TEST(ServerLifecycle, ConnectOnAMissingPortAnswersThePortStatusAndFreesTheSlot) {
  TempPrefix prefix;
  ServerProcess server = ServerProcess::Start();
  TestClient client;
  ConnectOptions options;
  options.kind = 3;
  options.portName = kMissingPort;
  EXPECT_EQ(client.Connect(options), kPortNotFound);
  // The server told the client, then removed its objects for it; the slot is free again.
  EXPECT_TRUE(WaitUntil([] { return !platform::SharedMemory::Exists("ZEL_InputQ00"); }));
  EXPECT_EQ(client.Block().slots[0].clientIndex, kFreeClientIndex);
  // The failed connect queued a detach, as the library does: the server ends.
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace zel::test
