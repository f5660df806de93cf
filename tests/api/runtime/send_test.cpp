// Sends through the server: plain, blocking and notified sends, the notification ids with
// their wrap and exhaustion, a refused notified send giving its id back, and the J1939
// address rules.

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "api/runtime/runtime_harness.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::AdapterServer;
using test::ClientOptions;
using test::LinkedClient;
using test::WaitUntil;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTransmitStatusParam = 145;

// A J1708 message as the application sends it: priority, MID, data.
Bytes J1708Send(uint8_t mid, uint8_t tag) { return {8, mid, tag, 0x11, 0x22}; }

bool Transmitted(sim::SimAdapter& adapter, uint8_t mid, uint8_t tag) {
  for (const sim::TransmitLogEntry& e : adapter.Transmitted()) {
    if (e.message.length >= 2 && e.message.bytes[0] == mid && e.message.bytes[1] == tag) {
      return true;
    }
  }
  return false;
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(window.Create()); }
  int16_t Send(LinkedClient& client, Bytes message, uint8_t wait, uint8_t block) {
    return client->Request(103, message.data(), static_cast<uint16_t>(message.size()), wait, block);
  }
  test::TempPrefix prefix;
  platform::MessageWindow window;
  AdapterServer server;
};

TEST_F(SendTest, PlainBlockingAndNotifiedSendsReachTheAdapter) {
  ClientOptions withWindow;
  withWindow.window = window.Handle();
  LinkedClient notified;
  ASSERT_EQ(notified.Connect(withWindow), 0);
  LinkedClient blocking;
  ASSERT_EQ(blocking.Connect(), 0);
  ConnectionBlock* block = notified->Block();
  const uint32_t errorId = block->errorStringId;
  ASSERT_NE(errorId, 0u);

  // Notified: answers its id at once; the server posts it when the adapter confirmed.
  EXPECT_EQ(Send(notified, J1708Send(0x80, 1), 1, 0), 1);
  EXPECT_EQ(Send(notified, J1708Send(0x80, 2), 1, 0), 2);
  for (uint32_t id : {1u, 2u}) {
    platform::WindowMessage m{};
    ASSERT_TRUE(window.Read(m, 10000));
    EXPECT_EQ(m.msg, errorId);
    EXPECT_EQ(m.wParam, kTransmitStatusParam);
    EXPECT_EQ(m.lParam, id);
  }
  EXPECT_TRUE(
      WaitUntil([&] { return block->notifyIdInUse[1] == 0 && block->notifyIdInUse[2] == 0; }));
  EXPECT_TRUE(Transmitted(server.Sim(), 0x80, 2));

  // Plain, from a client with a window: no notification of its own (parameter 128).
  EXPECT_EQ(Send(notified, J1708Send(0x81, 3), 0, 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return Transmitted(server.Sim(), 0x81, 3); }));

  // Blocking: answers once the adapter has transmitted it.
  EXPECT_EQ(Send(blocking, J1708Send(0x82, 4), 1, 1), 0);
  EXPECT_TRUE(Transmitted(server.Sim(), 0x82, 4));
  EXPECT_EQ(blocking->Slot()->transmitWaiter, 0);

  platform::WindowMessage extra{};
  EXPECT_FALSE(window.Read(extra, 200));  // nothing for the plain send
}

TEST_F(SendTest, NotificationIdsWrapFrom127To1AndRunOutWith160) {
  ClientOptions withWindow;
  withWindow.window = window.Handle();
  LinkedClient client;
  ASSERT_EQ(client.Connect(withWindow), 0);
  ConnectionBlock* block = client->Block();
  block->nextNotifyId = 127;
  EXPECT_EQ(Send(client, J1708Send(0x80, 1), 1, 0), 127);
  EXPECT_EQ(Send(client, J1708Send(0x80, 2), 1, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return block->notifyIdInUse[1] == 0; }));
  // The next id is still outstanding (its notification never came): the send is refused.
  block->notifyIdInUse[2] = 1;
  EXPECT_EQ(Send(client, J1708Send(0x80, 3), 1, 0), 160);
  EXPECT_EQ(block->nextNotifyId, 2);
  EXPECT_FALSE(Transmitted(server.Sim(), 0x80, 3));
  block->notifyIdInUse[2] = 0;
}

TEST_F(SendTest, RefusedNotifiedSendGivesItsIdBackAndAnswers222) {
  ClientOptions tight;
  tight.window = window.Handle();
  tight.outputLimit = 4;  // no message of 5 bytes fits the client's share of "ZEL_OutBuf"
  LinkedClient client;
  ASSERT_EQ(client.Connect(tight), 0);
  ConnectionBlock* block = client->Block();
  EXPECT_EQ(Send(client, J1708Send(0x80, 1), 1, 0), 222);
  for (int id = 1; id < 128; ++id) EXPECT_EQ(block->notifyIdInUse[id], 0) << id;
  EXPECT_EQ(Send(client, J1708Send(0x80, 1), 0, 0), 222);
  EXPECT_EQ(Send(client, {8, 0x80, 1}, 1, 0), 2);  // 3 bytes fit; the ids go on
}

TEST_F(SendTest, J1939SendsFollowTheAddressClaim) {
  ClientOptions j1939;
  j1939.kind = kind::kJ1939;
  LinkedClient client;
  ASSERT_EQ(client.Connect(j1939), 0);
  // PGN (3 bytes), priority, source, destination, data.
  Bytes shortMessage = {0x00, 0xEF, 0x00, 6, 0x80, 0x25, 1, 2, 3, 4, 5, 6, 7, 8};  // 14 bytes
  Bytes longMessage = shortMessage;
  longMessage.push_back(9);  // 15 bytes
  EXPECT_EQ(Send(client, shortMessage, 0, 0), 0);
  EXPECT_EQ(Send(client, longMessage, 0, 0), 157);

  ClientSlot* slot = client->Slot();
  slot->addressClaimed = 1;
  EXPECT_EQ(Send(client, longMessage, 0, 0), 0);
  // The server reports the address lost: the next send answers 153 and forgets the claim.
  slot->addressLost = 1;
  EXPECT_EQ(Send(client, shortMessage, 0, 0), 153);
  EXPECT_EQ(slot->addressClaimed, 0);
  EXPECT_TRUE(WaitUntil([&] { return server.Sim().TransmittedCount() == 2; }));
}

// Another node holds the address: the adapter refuses the claim and the command answers 146;
// the refusal is not left behind for the client's next read.
TEST_F(SendTest, AddressClaimRefusedOnTheBusAnswers146) {
  ClientOptions j1939;
  j1939.kind = kind::kJ1939;
  LinkedClient client;
  ASSERT_EQ(client.Connect(j1939), 0);
  ASSERT_EQ(client->Request(3, nullptr, 0, 1, 0), 0);
  server.Sim().SetAddressTaken(0x25, true);
  Bytes claim = {0x25, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  EXPECT_EQ(client->Request(19, claim.data(), 10, 1, 0), 146);
  EXPECT_EQ(client->Slot()->addressClaimed, 0);

  uint8_t buffer[64];
  auto reader =
      std::async(std::launch::async, [&] { return client->ReadMessage(buffer, sizeof buffer, 1); });
  ASSERT_TRUE(WaitUntil([&] { return client->Slot()->receiveWaiter == 1; }));
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  server.Sim().Receive(sim::BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, data, sizeof data));
  EXPECT_EQ(reader.get(), 4 + 6 + 8);
  // With the address free the claim holds.
  server.Sim().SetAddressTaken(0x25, false);
  EXPECT_EQ(client->Request(19, claim.data(), 10, 1, 0), 0);
  EXPECT_EQ(client->Slot()->addressClaimed, 1);
}

}  // namespace
}  // namespace zel
