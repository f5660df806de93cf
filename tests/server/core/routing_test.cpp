// Received traffic and transmit confirmations as the clients see them: echo, filters per
// protocol, discard-all and receive off, the J1708 checksum cut in both modes, CAN identifier
// order, the J1939 broadcast destination, time stamps, and the pairing of confirmations with
// the senders (event and window message).

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/frame_checksum.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "server/core/sim_server.h"
#include "server/core/test_client.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using sim::BusMessage;

constexpr uint32_t kStamp = 4;

struct Message {
  uint32_t stamp = 0;
  Bytes bytes;  // after the time stamp (echo byte included when the client uses echo)
};

// The next message of `client`, waiting for it.
bool ReadNext(TestClient& client, Message* out, uint32_t timeoutMs = 5000) {
  uint8_t buffer[2000];
  const int32_t n = client.Read(buffer, sizeof buffer, true, timeoutMs);
  if (n < static_cast<int32_t>(kStamp)) return false;
  out->stamp = GetU32Be(buffer);
  out->bytes.assign(buffer + kStamp, buffer + n);
  return true;
}

// Nothing is waiting for `client` (after the server has had time to route what it was
// given: callers first wait for a message sent after the one that must not arrive).
bool NothingWaiting(TestClient& client) { return client.Input()->IsEmpty(); }

class RoutingTest : public ::testing::Test {
 protected:
  TestClient& Connect(int32_t kind, uint8_t flag = 0, std::vector<uint8_t> parameters = {}) {
    clients.push_back(std::make_unique<TestClient>());
    ConnectOptions options;
    options.kind = kind;
    options.flag = flag;
    options.parameters = std::move(parameters);
    EXPECT_EQ(clients.back()->Connect(options), 0);
    return *clients.back();
  }
  void TearDown() override {
    for (auto& c : clients) c->Disconnect();
    EXPECT_EQ(server.WaitExit(), 0);
  }

  SimServer server;
  std::vector<std::unique_ptr<TestClient>> clients;
};

TEST_F(RoutingTest, J1708EchoAndConfirmationPairing) {
  TestClient& a = Connect(2);
  TestClient& b = Connect(2);
  ASSERT_EQ(a.SetAllFiltersPass(), 0);
  ASSERT_EQ(b.SetAllFiltersPass(), 0);
  a.SetEcho(1);

  // A's message (priority 3, then MID 80 and data) comes back to A marked as its own, and to
  // B as if received; A is told once that it went out.
  const uint8_t fromA[] = {0x03, 0x80, 0x11, 0x22};
  EXPECT_EQ(a.Send(fromA, sizeof fromA, SendMode::kBlocking), 0);
  Message m;
  ASSERT_TRUE(ReadNext(a, &m));
  EXPECT_EQ(m.bytes, (Bytes{1, 0x80, 0x11, 0x22}));
  ASSERT_TRUE(ReadNext(b, &m));
  EXPECT_EQ(m.bytes, (Bytes{0x80, 0x11, 0x22}));

  // B's message reaches A with echo byte 0 and not B itself.
  const uint8_t fromB[] = {0x03, 0x81, 0x33};
  EXPECT_EQ(b.Send(fromB, sizeof fromB, SendMode::kBlocking), 0);
  ASSERT_TRUE(ReadNext(a, &m));
  EXPECT_EQ(m.bytes, (Bytes{0, 0x81, 0x33}));
  EXPECT_TRUE(NothingWaiting(b));
  EXPECT_TRUE(NothingWaiting(a));
  EXPECT_EQ(server.Sim().TransmittedCount(), 2u);
}

// A J1939 message as the clients see it: PGN (least significant byte first), priority,
// source, destination, data.
Bytes J1939Form(uint32_t pgn, uint8_t priority, uint8_t source, uint8_t destination, Bytes data) {
  Bytes out(6 + data.size());
  out[0] = static_cast<uint8_t>(pgn);
  out[1] = static_cast<uint8_t>(pgn >> 8);
  out[2] = static_cast<uint8_t>(pgn >> 16);
  out[3] = priority;
  out[4] = source;
  out[5] = destination;
  for (size_t i = 0; i < data.size(); ++i) out[6 + i] = data[i];
  return out;
}

void PutJ1939(sim::SimAdapter& sim, uint32_t pgn, uint8_t destination, Bytes data) {
  sim.Receive(BusMessage::J1939(pgn, 6, 0x00, destination, data.data(), data.size()));
}

TEST_F(RoutingTest, J1939FiltersDiscardAllAndReceiveOff) {
  TestClient& discarding = Connect(3);  // as connected: all discard
  TestClient& receiveOff = Connect(3);
  TestClient& filtered = Connect(3);
  TestClient& passing = Connect(3);  // connected last: routed to after the others
  ASSERT_EQ(receiveOff.SetAllFiltersPass(), 0);
  ASSERT_EQ(receiveOff.SetMessageReceive(0), 0);
  ASSERT_EQ(filtered.AddFilters({0x01, 0x04, 0xF0, 0x00, 0, 0, 0}, 7), 0);
  ASSERT_EQ(passing.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetJ1939));

  PutJ1939(server.Sim(), 0xF004, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8});
  PutJ1939(server.Sim(), 0xFEF1, 0xFF, {9, 9, 9, 9, 9, 9, 9, 8});
  Message m;
  ASSERT_TRUE(ReadNext(passing, &m));
  EXPECT_EQ(m.bytes, J1939Form(0xF004, 6, 0, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(ReadNext(passing, &m));
  EXPECT_EQ(m.bytes, J1939Form(0xFEF1, 6, 0, 0xFF, {9, 9, 9, 9, 9, 9, 9, 8}));
  ASSERT_TRUE(ReadNext(filtered, &m));
  EXPECT_EQ(m.bytes, J1939Form(0xF004, 6, 0, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(NothingWaiting(filtered));
  EXPECT_TRUE(NothingWaiting(discarding));
  EXPECT_TRUE(NothingWaiting(receiveOff));

  // With reception off a client still learns that its own message went out.
  const Bytes own = J1939Form(0xEF00, 6, 0x11, 0x22, {1});
  EXPECT_EQ(receiveOff.Send(own.data(), static_cast<uint16_t>(own.size()), SendMode::kBlocking), 0);
  ASSERT_TRUE(ReadNext(passing, &m));
  EXPECT_EQ(m.bytes, own);
  EXPECT_TRUE(NothingWaiting(receiveOff));
}

TEST_F(RoutingTest, J1939BroadcastCarriesTheGlobalDestination) {
  TestClient& byDestination = Connect(3);
  TestClient& passing = Connect(3);
  ASSERT_EQ(byDestination.AddFilters({0x08, 0, 0, 0, 0, 0, 0x42}, 7), 0);
  ASSERT_EQ(passing.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetJ1939));

  // PDU2 (PF 0xFE): no destination of its own, whatever the adapter delivered, and a
  // destination filter does not apply to it. PDU1 (PF 0xEF): the destination counts.
  PutJ1939(server.Sim(), 0xFECA, 0x23, {1, 2, 3, 4, 5, 6, 7, 8});
  PutJ1939(server.Sim(), 0xEF00, 0x23, {1});
  PutJ1939(server.Sim(), 0xEF00, 0x42, {2});
  Message m;
  for (const Bytes& expected :
       {J1939Form(0xFECA, 6, 0, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8}), J1939Form(0xEF00, 6, 0, 0x23, {1}),
        J1939Form(0xEF00, 6, 0, 0x42, {2})}) {
    ASSERT_TRUE(ReadNext(passing, &m));
    EXPECT_EQ(m.bytes, expected);
  }
  ASSERT_TRUE(ReadNext(byDestination, &m));
  EXPECT_EQ(m.bytes, J1939Form(0xFECA, 6, 0, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(ReadNext(byDestination, &m));
  EXPECT_EQ(m.bytes, J1939Form(0xEF00, 6, 0, 0x42, {2}));
  EXPECT_TRUE(NothingWaiting(byDestination));
}

TEST_F(RoutingTest, CanIdentifiersMostSignificantByteFirstAndFilteredSo) {
  const std::vector<uint8_t> bitTiming = {0x00, 0x2F};
  TestClient& filtered = Connect(5, 0, bitTiming);
  TestClient& passing = Connect(5, 0, bitTiming);
  // Type 1 (29-bit), mask FF FF FF FF, identifier 04 03 02 01 as the client writes it.
  ASSERT_EQ(filtered.AddFilters({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01}, 9), 0);
  ASSERT_EQ(passing.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitUntil([&] { return server.Sim().Snapshot().canStandard; }));
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetCan));

  const uint8_t data[] = {0xAA};
  server.Sim().Receive(BusMessage::Can(true, 0x04030201, data, 1));  // travels as 01 02 03 04
  server.Sim().Receive(BusMessage::Can(true, 0x04030202, data, 1));
  server.Sim().Receive(BusMessage::Can(false, 0x123, data, 1));  // travels as 23 01
  Message m;
  ASSERT_TRUE(ReadNext(passing, &m));
  EXPECT_EQ(m.bytes, (Bytes{1, 0x04, 0x03, 0x02, 0x01, 0xAA}));
  ASSERT_TRUE(ReadNext(passing, &m));
  EXPECT_EQ(m.bytes, (Bytes{1, 0x04, 0x03, 0x02, 0x02, 0xAA}));
  ASSERT_TRUE(ReadNext(passing, &m));
  EXPECT_EQ(m.bytes, (Bytes{0, 0x01, 0x23, 0xAA}));
  ASSERT_TRUE(ReadNext(filtered, &m));
  EXPECT_EQ(m.bytes, (Bytes{1, 0x04, 0x03, 0x02, 0x01, 0xAA}));
  EXPECT_TRUE(NothingWaiting(filtered));
}

TEST_F(RoutingTest, J1708FiltersOnTheMid) {
  TestClient& filtered = Connect(2);
  TestClient& passing = Connect(2);
  ASSERT_EQ(filtered.AddFilters({0x80, 0x80, 0x81}, 1), 0);
  ASSERT_EQ(filtered.Slot().filterCount, 2);
  ASSERT_EQ(passing.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetJ1708));
  for (uint8_t mid : {0x80, 0x82, 0x81}) {
    const uint8_t message[] = {mid, 0x11};
    server.Sim().Receive(BusMessage::J1708(message, sizeof message));
  }
  Message m;
  for (uint8_t mid : {0x80, 0x82, 0x81}) {
    ASSERT_TRUE(ReadNext(passing, &m));
    EXPECT_EQ(m.bytes, (Bytes{mid, 0x11}));
  }
  for (uint8_t mid : {0x80, 0x81}) {
    ASSERT_TRUE(ReadNext(filtered, &m));
    EXPECT_EQ(m.bytes, (Bytes{mid, 0x11}));
  }
  EXPECT_TRUE(NothingWaiting(filtered));
}

TEST_F(RoutingTest, J1708ChecksumCutUnlessRaw) {
  TestClient library;  // another library instance keeps the server up between the clients
  TestClient& cooked = Connect(2);
  ASSERT_EQ(cooked.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetJ1708));
  const uint8_t message[] = {0x80, 0x11, 0x22, 0x33};
  const uint8_t checksum = FrameChecksum(message, sizeof message);
  server.Sim().Receive(BusMessage::J1708(message, sizeof message));
  Message m;
  ASSERT_TRUE(ReadNext(cooked, &m));
  EXPECT_EQ(m.bytes, (Bytes{0x80, 0x11, 0x22, 0x33}));
  cooked.Disconnect();
  clients.clear();
  // Reopened, the adapter's link starts without filters.
  ASSERT_TRUE(WaitUntil([&] { return server.Sim().Snapshot().uart == sim::UartLink::kClosed; }));

  // A client in raw mode (j1708Mode 1) gets the message with its checksum.
  TestClient& raw = Connect(2, 1);
  ASSERT_EQ(raw.Block().j1708Mode, 1);
  ASSERT_TRUE(WaitUntil([&] { return server.Sim().Snapshot().uart == sim::UartLink::kJ1708; }));
  ASSERT_EQ(raw.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetJ1708));
  server.Sim().Receive(BusMessage::J1708(message, sizeof message));
  ASSERT_TRUE(ReadNext(raw, &m));
  EXPECT_EQ(m.bytes, (Bytes{0x80, 0x11, 0x22, 0x33, checksum}));
  library.SendDetach();
}

TEST_F(RoutingTest, TimeStampCountsFromTheClientsConnect) {
  TestClient& client = Connect(3);
  ASSERT_EQ(client.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetJ1939));
  const uint32_t connected = client.Slot().connectTime;
  const uint32_t before = platform::TickCount() - connected;
  PutJ1939(server.Sim(), 0xF004, 0xFF, {1});
  Message m;
  ASSERT_TRUE(ReadNext(client, &m));
  const uint32_t after = platform::TickCount() - connected;
  EXPECT_GE(m.stamp, before);
  EXPECT_LE(m.stamp, after);
}

TEST_F(RoutingTest, NotificationsByWindowMessage) {
  TestClient& client = Connect(3);
  platform::MessageWindow window;
  ASSERT_TRUE(window.Create());
  client.RegisterNotifications("ZelTestMessage", "ZelTestTransmit", window.Handle());
  const uint32_t messageId = client.Block().messageStringId;
  const uint32_t transmitId = client.Block().errorStringId;
  ASSERT_NE(messageId, 0u);
  ASSERT_EQ(client.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(server.Sim(), kSetJ1939));

  // A notified send answers its id; the transmission is told with that id, which is then
  // free again. A plain send from a window client (parameter 128) is told nothing.
  const Bytes message = J1939Form(0xEF00, 6, 0x11, 0x22, {1});
  const int32_t id =
      client.Send(message.data(), static_cast<uint16_t>(message.size()), SendMode::kNotified);
  ASSERT_EQ(id, 1);
  platform::WindowMessage posted{};
  ASSERT_TRUE(window.Read(posted, 5000));
  EXPECT_EQ(posted.msg, transmitId);
  EXPECT_EQ(posted.wParam, 145u);
  EXPECT_EQ(posted.lParam, 1u);
  EXPECT_EQ(client.Block().notifyIdInUse[1], 0);
  EXPECT_EQ(client.Send(message.data(), static_cast<uint16_t>(message.size())), 0);

  // Received messages: one notification for the first message into an empty queue only.
  PutJ1939(server.Sim(), 0xF004, 0xFF, {1});
  PutJ1939(server.Sim(), 0xF004, 0xFF, {2});
  ASSERT_TRUE(WaitUntil([&] {
    QueueStats stats{};
    client.Input()->CopyOwnStats(&stats);
    return stats.recordsQueued == 2;
  }));
  ASSERT_TRUE(window.Read(posted, 5000));
  EXPECT_EQ(posted.msg, messageId);
  EXPECT_EQ(posted.wParam, 145u);
  EXPECT_EQ(posted.lParam, 255u);
  EXPECT_FALSE(window.Read(posted, 0));
}

}  // namespace
}  // namespace zel::test
