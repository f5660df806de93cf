// Clients linked through the server: connect and disconnect of every protocol, the CAN
// bit-timing check, the adapter link lost and found as the notification thread sees it, and
// Detach waking a read that blocks on another thread.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/runtime/runtime_harness.h"
#include "ipc/client_object_names.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using sim::CanLink;
using sim::UartLink;
using test::AdapterServer;
using test::ClientOptions;
using test::LinkedClient;
using test::WaitUntil;

struct ProtocolCase {
  const char* name;
  int32_t kind;
  uint8_t flag;
  UartLink uart;  // the adapter's links while the client is connected
  CanLink can;
};

TEST(LinkedClient, EveryProtocolConnectsOpensItsLinkAndDisconnects) {
  const ProtocolCase cases[] = {
      {"SIP", kind::kSip, 0, UartLink::kClosed, CanLink::kClosed},
      {"J1708", kind::kJ1708, 0, UartLink::kJ1708, CanLink::kClosed},
      {"J1708 raw", kind::kJ1708, 1, UartLink::kJ1708, CanLink::kClosed},
      {"J1939", kind::kJ1939, 0, UartLink::kClosed, CanLink::kJ1939},
      {"J1939 packetized", kind::kJ1939, 1, UartLink::kClosed, CanLink::kJ1939},
      {"kind 4", kind::kKind4, 0, UartLink::kKind4, CanLink::kClosed},
      {"CAN", kind::kCan, 0, UartLink::kClosed, CanLink::kCan},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempPrefix prefix;
    AdapterServer server;
    LinkedClient client;
    ClientOptions options;
    options.kind = c.kind;
    options.flag = c.flag;
    ASSERT_EQ(client.Connect(options), 0);
    EXPECT_EQ(client->LinkState(), kLinkUp);
    EXPECT_TRUE(WaitUntil([&] { return client->ThreadRunning(); }));
    EXPECT_TRUE(WaitUntil([&] {
      const sim::AdapterSnapshot s = server.Sim().Snapshot();
      return s.uart == c.uart && s.can == c.can;
    }));
    ConnectionBlock* block = client->Block();
    EXPECT_EQ(block->j1708Mode, c.kind == kind::kJ1708 ? c.flag : 0);
    if (c.kind == kind::kCan) {
      const sim::AdapterSnapshot s = server.Sim().Snapshot();
      EXPECT_EQ(s.canBitTiming[0], 0x01);
      EXPECT_EQ(s.canBitTiming[1], 0x2F);
    }

    ASSERT_EQ(client.Disconnect(), 0);
    // The last client gone, the server ends by itself, the adapter's links closed.
    EXPECT_TRUE(server.WaitExit());
    const sim::AdapterSnapshot s = server.Sim().Snapshot();
    EXPECT_EQ(s.uart, UartLink::kClosed);
    EXPECT_EQ(s.can, CanLink::kClosed);
  }
}

TEST(LinkedClient, CanConnectWithInvalidBitTimingIsRefusedBeforeQueuing) {
  test::TempPrefix prefix;
  AdapterServer server;
  ClientOptions options;
  options.kind = kind::kCan;
  // Segment fields of the second byte: (b & 0x0F) + ((b & 0x7F) >> 4) must be 1..22, so
  // only both fields 0 can fail; without the two bytes there is nothing to test.
  const std::vector<std::vector<uint8_t>> refusedTimings = {{0x01, 0x00}, {0x01, 0x80}, {}};
  for (const std::vector<uint8_t>& timing : refusedTimings) {
    SCOPED_TRACE(timing.size() == 2 ? timing[1] : -1);
    options.canBitTiming = timing;
    LinkedClient refused;
    EXPECT_EQ(refused.Connect(options), 223);
  }
  EXPECT_EQ(server.Sim().Snapshot().can, CanLink::kClosed);
  options.canBitTiming = {0x01, 0x7F};  // 15 + 7 = 22, the largest
  LinkedClient accepted;
  EXPECT_EQ(accepted.Connect(options), 0);
  // The open frame leaves through the port's writer thread after the connect was answered.
  EXPECT_TRUE(WaitUntil([&] { return server.Sim().Snapshot().canBitTiming[1] == 0x7F; }));
}

TEST(LinkedClient, NotificationThreadFollowsTheAdapterLinkAndRequestsAnswer142WhileDown) {
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient client;
  ASSERT_EQ(client.Connect(), 0);
  uint8_t status[16] = {};
  ASSERT_EQ(client->Request(209, status, 7, 1, 0), 0);

  server.Sim().Unplug();
  ASSERT_TRUE(WaitUntil([&] { return client->LinkState() == kLinkDown; }));
  uint8_t message[] = {0x80, 0x01, 0x02};
  EXPECT_EQ(client->Request(209, status, 7, 1, 0), 142);
  EXPECT_EQ(client->Request(103, message, sizeof message, 0, 0), 142);
  EXPECT_EQ(client->ReadMessage(status, sizeof status, 0), -142);
  EXPECT_EQ(client->ReadMessage(status, sizeof status, 1), -142);

  server.Sim().Replug();
  ASSERT_TRUE(WaitUntil([&] { return client->LinkState() == kLinkUp; }));
  // The server reopened the client's link before it reported the adapter back.
  EXPECT_EQ(server.Sim().Snapshot().uart, UartLink::kJ1708);
  EXPECT_EQ(client->Request(209, status, 7, 1, 0), 0);
  EXPECT_EQ(status[0] & 0x01, 0x01);  // J1708 link active
  EXPECT_EQ(client.Disconnect(), 0);
}

TEST(LinkedClient, DetachWakesAReadBlockedOnAnotherThread) {
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient client;
  ASSERT_EQ(client.Connect(), 0);
  ClientConnectMgr& mgr = client.Mgr();
  const uint8_t noTimeOut[2] = {0, 0};
  ASSERT_EQ(mgr.Request(215, const_cast<uint8_t*>(noTimeOut), 2, 1, 0), 0);
  ASSERT_EQ(mgr.RequestTimeout(), platform::kInfinite);

  auto reader = std::async(std::launch::async, [&] {
    uint8_t buffer[64];
    return mgr.ReadMessage(buffer, sizeof buffer, 1);
  });
  ASSERT_TRUE(WaitUntil([&] { return mgr.Slot()->receiveWaiter == 1; }));
  // As the API client disconnects: the disconnect request, then Detach.
  ASSERT_EQ(mgr.Request(102, nullptr, 0, 1, 0), 0);
  mgr.Detach();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -142);
}

// Each signal of "ZEL_ConnectEvent1%2.2d" flips the link state once and is acknowledged on
// "ZEL_ConnectEvent2%2.2d"; two signals in a row leave it as it was.
TEST(LinkedClient, EveryLinkChangeSignalFlipsTheStateAndIsAcknowledged) {
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient client;
  ASSERT_EQ(client.Connect(), 0);
  const uint8_t index = client->ClientIndex();
  platform::Event change =
      platform::Event::CreateNamed(ClientObjectName(ClientObject::kConnectEvent1, index).c_str());
  platform::Event ack =
      platform::Event::CreateNamed(ClientObjectName(ClientObject::kConnectEvent2, index).c_str());
  for (int16_t expected : {kLinkDown, kLinkUp, kLinkDown, kLinkUp}) {
    ASSERT_TRUE(change.Set());
    ASSERT_EQ(ack.Wait(10000), platform::WaitResult::kSignalled);
    EXPECT_EQ(client->LinkState(), expected);
  }
}

// A stalled adapter never confirms a send nor answers a command: a blocking send and a
// command wait on two threads until Detach on a third wakes both.
TEST(LinkedClient, DetachWakesASendAndACommandBlockedOnOtherThreads) {
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient client;
  ASSERT_EQ(client.Connect(), 0);
  ClientConnectMgr& mgr = client.Mgr();
  uint8_t noTimeOut[2] = {0, 0};
  ASSERT_EQ(mgr.Request(215, noTimeOut, 2, 1, 0), 0);
  server.Sim().SetStalled(true);

  auto sender = std::async(std::launch::async, [&] {
    uint8_t message[] = {8, 0x80, 1, 2};
    return mgr.Request(103, message, sizeof message, 1, 1);
  });
  ASSERT_TRUE(WaitUntil([&] { return mgr.Slot()->transmitWaiter == 1; }));
  auto commander = std::async(std::launch::async, [&] {
    uint8_t status[7];
    return mgr.Request(209, status, sizeof status, 1, 0);
  });
  mgr.Detach();
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(commander.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sender.get(), 142);
  EXPECT_EQ(commander.get(), 142);
  server.Sim().SetStalled(false);
}

// Two threads of one client ask for different adapter replies at the same time, over and
// over: each gets its own answer and its own data, never the other's and never a time-out.
TEST(LinkedClient, TwoThreadsWaitingForCommandsEachGetTheirOwnAnswer) {
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient client;
  ASSERT_EQ(client.Connect(), 0);
  ClientConnectMgr& mgr = client.Mgr();
  uint8_t timeout[2] = {20, 100};  // 2 s
  ASSERT_EQ(mgr.Request(215, timeout, 2, 1, 0), 0);
  const sim::AdapterIdentity identity;
  auto ask = [&](int16_t command, const uint8_t* expected, uint16_t length) {
    int good = 0;
    for (int i = 0; i < 25; ++i) {
      uint8_t reply[16] = {};
      if (mgr.Request(command, reply, length, 1, 0) == 0 &&
          std::equal(expected, expected + length, reply)) {
        ++good;
      }
    }
    return good;
  };
  auto serial = std::async(std::launch::async, [&] { return ask(250, identity.serialNumber, 4); });
  auto date = std::async(std::launch::async, [&] { return ask(251, identity.dateSerial, 10); });
  EXPECT_EQ(serial.get(), 25);
  EXPECT_EQ(date.get(), 25);
}

}  // namespace
}  // namespace zel
