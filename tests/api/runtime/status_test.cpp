// What a client learns about itself and the adapter without queuing: the 16-byte hardware
// status, the statistics of its queues, and the echo mode's effect on its input queue.

#include <gtest/gtest.h>

#include <vector>

#include "api/runtime/runtime_harness.h"
#include "common/bytes.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AdapterServer;
using test::ClientOptions;
using test::J1708Message;
using test::LinkedClient;
using test::WaitUntil;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(j1708.Connect(), 0);
    ClientOptions options;
    options.kind = kind::kJ1939;
    ASSERT_EQ(j1939.Connect(options), 0);
    ASSERT_EQ(j1708->Request(3, nullptr, 0, 1, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Sim().Snapshot().filters[0].passAll; }));
  }
  // Two J1708 messages of 4 bytes for the J1708 client, read or not.
  void ReceiveTwo() {
    server.Sim().Receive(J1708Message(0x80, {1, 2, 3}));
    server.Sim().Receive(J1708Message(0x81, {4, 5, 6}));
    ASSERT_TRUE(WaitUntil([&] { return Statistics()[1] == 2; }));  // recordsQueued
  }
  std::vector<uint32_t> Statistics() {
    Bytes data(68);
    EXPECT_EQ(j1708->Request(205, data.data(), 68, 1, 0), 0);
    std::vector<uint32_t> words;
    for (int i = 0; i < 17; ++i) words.push_back(GetU32(data.data() + 4 * i));
    return words;
  }
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient j1708;
  LinkedClient j1939;
};

TEST_F(StatusTest, HardwareStatusIsAssembledFromCountersLinkFlagsAndBusStatus) {
  ReceiveTwo();  // the J1708 client has received (its input peak is above 0)
  struct Case {
    const char* name;
    uint8_t busStatus;
    uint8_t linkFlags;
    bool fromJ1708;
    Bytes expected;
  };
  const Case cases[] = {
      {"J1708 client, bus 1, J1708 and J1939 links",
       0x01,
       0x41,
       true,
       {5, 2, 0x03, 1, 0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"J1939 client, nothing received",
       0x01,
       0x41,
       false,
       {5, 2, 0x01, 1, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"J1708 client, bus 0x50",
       0x50,
       0x40,
       true,
       {5, 2, 0x07, 1, 0x00, 1, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"J1708 client, bus 0x30, CAN and kind-4 flags",
       0x30,
       0x22,
       true,
       {5, 2, 0x22, 1, 0x00, 1, 0x21, 0, 0, 0, 0x01, 0, 0, 0, 0, 0}},
      {"J1939 client, bus 0x40",
       0x40,
       0x00,
       false,
       {5, 2, 0x40, 1, 0x00, 1, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBlock* block = j1708->Block();
    block->busStatus = c.busStatus;
    block->adapterStatus[0] = c.linkFlags;
    Bytes status(16, 0xEE);
    LinkedClient& client = c.fromJ1708 ? j1708 : j1939;
    EXPECT_EQ(client->Request(105, status.data(), 16, 1, 0), 0);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(Bytes(block->hardwareStatus, block->hardwareStatus + 16), c.expected);
  }
}

TEST_F(StatusTest, StatisticsCountMessageBytesWithoutTimeStampsAndResetEmptiesTheQueues) {
  ReceiveTwo();
  uint8_t message[] = {8, 0x80, 1, 2, 3};
  ASSERT_EQ(j1708->Request(103, message, sizeof message, 1, 1), 0);
  std::vector<uint32_t> s = Statistics();
  EXPECT_EQ(s[1], 2u);       // input: records queued
  EXPECT_EQ(s[6], 2u);       // input: records put
  EXPECT_EQ(s[7], 2u * 4u);  // input: message bytes, without the two 4-byte stamps
  EXPECT_EQ(s[8 + 6], 1u);   // output: records put
  EXPECT_EQ(s[8 + 7], sizeof message);
  EXPECT_EQ(s[8 + 1], 0u);  // the server has taken it
  const uint32_t elapsed = s[16];

  EXPECT_EQ(j1708->Request(206, nullptr, 0, 1, 0), 0);
  s = Statistics();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s[i], 0u) << i;
  EXPECT_LE(s[16], elapsed);  // counted from the reset
  uint8_t buffer[64];
  EXPECT_EQ(j1708->ReadMessage(buffer, sizeof buffer, 0), 0);  // the input queue was emptied
}

TEST_F(StatusTest, ChangingTheEchoModeEmptiesTheInputQueue) {
  ReceiveTwo();
  uint8_t off[1] = {0};
  uint8_t on[1] = {1};
  EXPECT_EQ(j1708->Request(16, off, 1, 1, 0), 0);  // unchanged: both stay
  uint8_t buffer[64];
  EXPECT_EQ(j1708->ReadMessage(buffer, sizeof buffer, 0), 8);
  server.Sim().Receive(J1708Message(0x82, {7}));
  ASSERT_TRUE(WaitUntil([&] { return Statistics()[1] == 2; }));
  EXPECT_EQ(j1708->Request(16, on, 1, 1, 0), 0);  // changed: both gone
  EXPECT_EQ(j1708->ReadMessage(buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(j1708->Slot()->echoTransmitted, 1);
  // From now on messages carry the echo byte.
  server.Sim().Receive(J1708Message(0x83, {8}));
  EXPECT_EQ(j1708->ReadMessage(buffer, sizeof buffer, 1), 7);
  EXPECT_EQ(buffer[4], 0);  // not this client's own transmission
  EXPECT_EQ(buffer[5], 0x83);
}

}  // namespace
}  // namespace zel
