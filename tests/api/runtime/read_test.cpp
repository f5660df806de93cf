// Reading received messages through the server: non-blocking and blocking reads, a buffer
// that is too small, the time-out, and a blocking reader that never misses a message.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "api/runtime/runtime_harness.h"
#include "common/bytes.h"
#include "ipc/client_object_names.h"
#include "ipc/connection_block_mapping.h"
#include "ipc/shared_queue.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::AdapterServer;
using test::J1708Message;
using test::LinkedClient;
using test::WaitUntil;

// True when thread `tid` of this process is asleep (blocked in the kernel).
bool ThreadSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client.Connect(), 0);
    ASSERT_EQ(client->Request(3, nullptr, 0, 1, 0), 0);  // all filters pass
    ASSERT_TRUE(WaitUntil([&] { return server.Sim().Snapshot().filters[0].passAll; }));
  }
  int16_t SetTimeout(uint8_t a, uint8_t b) {
    uint8_t data[2] = {a, b};
    return client->Request(215, data, 2, 1, 0);
  }
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient client;
};

TEST_F(ReadTest, ReadsDeliverTimeStampedMessagesWithAndWithoutBlocking) {
  uint8_t buffer[64] = {};
  EXPECT_EQ(client->ReadMessage(buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(client->Slot()->receiveWaiter, 0);

  const uint32_t connectTime = client->Slot()->connectTime;
  auto reader =
      std::async(std::launch::async, [&] { return client->ReadMessage(buffer, sizeof buffer, 1); });
  ASSERT_TRUE(WaitUntil([&] { return client->Slot()->receiveWaiter == 1; }));
  server.Sim().Receive(J1708Message(0x80, {0x01, 0x02, 0x03}));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(reader.get(), 8);
  const uint32_t age = platform::TickCount() - connectTime;
  EXPECT_LE(GetU32Be(buffer), age);  // milliseconds since the client connected
  EXPECT_EQ(buffer[4], 0x80);
  EXPECT_EQ(buffer[5], 0x01);
  EXPECT_EQ(buffer[7], 0x03);

  server.Sim().Receive(J1708Message(0x81, {0x04}));
  ASSERT_TRUE(WaitUntil([&] { return client->ReadMessage(buffer, sizeof buffer, 0) != 0; }));
  EXPECT_EQ(buffer[4], 0x81);
}

TEST_F(ReadTest, MessageLargerThanTheBufferAnswers141AndStaysQueued) {
  std::vector<uint8_t> data(15);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  server.Sim().Receive(J1708Message(0x80, data));  // 4 + 16 bytes for the reader
  uint8_t small[10];
  ASSERT_TRUE(WaitUntil([&] { return client->ReadMessage(small, sizeof small, 0) == -141; }));
  EXPECT_EQ(client->ReadMessage(small, sizeof small, 1), -141);
  uint8_t large[64];
  EXPECT_EQ(client->ReadMessage(large, sizeof large, 0), 20);
  EXPECT_EQ(large[19], 14);
}

TEST_F(ReadTest, BlockingReadTimesOutAfterTheRequestTimeout) {
  ASSERT_EQ(SetTimeout(10, 20), 0);  // 200 ms
  ASSERT_EQ(client->RequestTimeout(), 200u);
  uint8_t buffer[64];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->ReadMessage(buffer, sizeof buffer, 1), -213);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(client->Slot()->receiveWaiter, 0);
  // The next message is read normally.
  server.Sim().Receive(J1708Message(0x80, {0x01}));
  ASSERT_EQ(SetTimeout(100, 100), 0);
  EXPECT_EQ(client->ReadMessage(buffer, sizeof buffer, 1), 6);
}

// A message that arrives after the reader found the queue empty but before the server can
// see its receiveWaiter flag wakes nobody; the reader must still take it at once. The test
// holds "ConxnMutex", which the reader needs to set the flag, while the message arrives.
TEST_F(ReadTest, MessageArrivingJustBeforeTheReaderWaitsIsTaken) {
  ASSERT_EQ(SetTimeout(100, 50), 0);  // 5 s
  ConnectionBlockMapping other;
  ASSERT_EQ(other.ConxnMutex().Lock(), platform::LockResult::kAcquired);
  std::atomic<pid_t> readerThread{0};
  uint8_t buffer[64];
  auto reader = std::async(std::launch::async, [&] {
    readerThread = gettid();
    return client->ReadMessage(buffer, sizeof buffer, 1);
  });
  // Asleep on the mutex, having found the queue empty.
  const bool stalled = WaitUntil([&] { return readerThread != 0 && ThreadSleeping(readerThread); });
  SharedQueue input(ClientObjectName(ClientObject::kInputQueue, client->ClientIndex()).c_str(),
                    16 * 8000);
  if (stalled) {
    server.Sim().Receive(J1708Message(0x80, {0x42}));
    EXPECT_TRUE(WaitUntil([&] { return !input.IsEmpty(); }));
    EXPECT_EQ(client->Slot()->receiveWaiter, 0);
  }
  other.ConxnMutex().Unlock();
  ASSERT_TRUE(stalled);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 6);
  EXPECT_EQ(buffer[5], 0x42);
}

// Messages arrive at irregular moments, many of them just as the reader is about to wait:
// every blocking read answers a message, in order, none is lost and none times out.
TEST_F(ReadTest, BlockingReaderGetsEveryMessageInOrder) {
  ASSERT_EQ(SetTimeout(100, 50), 0);  // 5 s: a lost wake-up shows up as -213
  constexpr int kMessages = 400;
  std::jthread producer([&] {
    std::mt19937 random(7);
    for (int i = 0; i < kMessages; ++i) {
      server.Sim().Receive(
          J1708Message(0x80, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
      if (random() % 3 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
    }
  });
  uint8_t buffer[64];
  int received = 0;
  for (; received < kMessages; ++received) {
    const int16_t n = client->ReadMessage(buffer, sizeof buffer, 1);
    ASSERT_EQ(n, 7) << "read " << received;
    ASSERT_EQ(buffer[5] << 8 | buffer[6], received);
  }
  producer.join();  // also joined on an early return (a failed assertion)
  EXPECT_EQ(client->ReadMessage(buffer, sizeof buffer, 0), 0);
}

}  // namespace
}  // namespace zel
