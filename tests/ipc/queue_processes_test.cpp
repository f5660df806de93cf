// Queues between real processes: a writer process and a reader process stream records
// through a small ring that wraps constantly; a client process opening "ZEL_OutBuf" empties
// what another client queued.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ipc/record_builder.h"
#include "ipc/shared_queue.h"
#include "ipc/stats_queues.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::ChildProcess;

constexpr const char* kStreamQueue = "StreamQ";
constexpr uint32_t kStreamRing = 1009;  // prime: record boundaries land on every offset
constexpr uint32_t kStreamRecords = 20000;

// Payload lengths 0..300 in an order that varies the split points.
uint16_t StreamLength(uint32_t i) { return static_cast<uint16_t>((i * 37u) % 301u); }

bool PastDeadline(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() > deadline;
}

ZEL_TEST_CHILD(QueueWriter) {
  SharedQueue queue(kStreamQueue, kQueueHeaderSize + kStreamRing);
  if (!queue.IsOpen()) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t i = 0; i < kStreamRecords; ++i) {
    const test::TestRecord r = test::MakeRecord(i, StreamLength(i));
    while (!queue.Put(r.bytes)) {  // full: the reader catches up
      if (PastDeadline(deadline)) return 3;
      std::this_thread::yield();
    }
  }
  return 0;
}

// Reads alternately with GetPayload and TakeRecord and checks order and content. As the
// only reader it may ask IsEmpty first, which tells a zero-length payload from no record.
ZEL_TEST_CHILD(QueueReader) {
  SharedQueue queue(kStreamQueue, kQueueHeaderSize + kStreamRing);
  if (!queue.IsOpen()) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint8_t out[kMaxRecordSize];
  for (uint32_t i = 0; i < kStreamRecords; ++i) {
    while (queue.IsEmpty()) {
      if (PastDeadline(deadline)) return 3;
      std::this_thread::yield();
    }
    const uint16_t length = StreamLength(i);
    if (i % 2 == 0) {
      const int16_t got = queue.GetPayload(out, kMaxPayloadLength);
      if (got != length || !test::PayloadMatches(i, out, length)) return 10;
    } else {
      const uint32_t n = queue.TakeRecord(out);
      if (n != length + kRecordHeaderSize || !test::RecordMatches(i, out, n)) return 11;
    }
  }
  return queue.IsEmpty() ? 0 : 12;
}

TEST(QueueProcesses, WriterAndReaderProcessesStreamThroughAWrappingRing) {
  test::TempPrefix prefix;
  // The parent holds the queue so that it exists before either child and outlives both.
  SharedQueue queue(kStreamQueue, kQueueHeaderSize + kStreamRing);
  ASSERT_TRUE(queue.IsOpen());
  ChildProcess reader = ChildProcess::Start("QueueReader");
  ChildProcess writer = ChildProcess::Start("QueueWriter");
  EXPECT_EQ(writer.Wait(std::chrono::seconds(90)), 0);
  EXPECT_EQ(reader.Wait(std::chrono::seconds(90)), 0);
  EXPECT_TRUE(queue.IsEmpty());
}

ZEL_TEST_CHILD(OutBufClient) {
  // args: client index, records to queue
  const auto index = static_cast<uint8_t>(std::stoi(args.at(0)));
  const int records = std::stoi(args.at(1));
  OutputQueue queue(100000, index);
  if (!queue.IsOpen()) return 2;
  for (int i = 0; i < records; ++i) {
    if (!queue.Put(test::MakeRecord(static_cast<uint32_t>(i), 64, index).bytes)) return 3;
  }
  return 0;
}

TEST(QueueProcesses, OutBufWritersInOtherProcessesKeepEachOthersRecords) {
  test::TempPrefix prefix;
  OutputQueue server;
  ASSERT_TRUE(server.IsOpen());
  ASSERT_EQ(ChildProcess::Start("OutBufClient", {"0", "3"}).Wait(), 0);
  ASSERT_EQ(ChildProcess::Start("OutBufClient", {"1", "2"}).Wait(), 0);
  // A new writer of index 0 drops what index 0 left queued, and nothing of index 1.
  ASSERT_EQ(ChildProcess::Start("OutBufClient", {"0", "0"}).Wait(), 0);
  platform::SharedMemory raw = platform::SharedMemory::OpenExisting(kOutputQueueName);
  ASSERT_TRUE(raw.IsOpen());
  const auto& header = *static_cast<const QueueHeader*>(raw.Data());
  EXPECT_EQ(header.stats[0].recordsQueued, 0u);
  EXPECT_EQ(header.stats[0].recordsPut, 0u);
  EXPECT_EQ(header.stats[1].recordsQueued, 2u);
  uint8_t out[kMaxRecordSize];
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(server.TakeRecord(out), 76u);
    EXPECT_EQ(RecordClientIndex(out), 1);
    EXPECT_TRUE(test::RecordMatches(i, out, 76));
  }
  EXPECT_TRUE(server.IsEmpty());
  EXPECT_EQ(header.stats[1].recordsQueued, 0u);
}

// Takes the queue's mutex and dies holding it.
ZEL_TEST_CHILD(DieHoldingQueueMutex) {
  platform::NamedMutex mutex("AbandonQMTX");
  if (mutex.Lock() != platform::LockResult::kAcquired) return 2;
  std::_Exit(0);
}

TEST(QueueProcesses, MutexAbandonedByADeadProcessCountsAsAcquired) {
  test::TempPrefix prefix;
  SharedQueue queue("AbandonQ", kCommandQueueSize);
  ASSERT_TRUE(queue.IsOpen());
  ASSERT_TRUE(queue.Put(test::MakeRecord(1, 10).bytes));
  ASSERT_EQ(ChildProcess::Start("DieHoldingQueueMutex").Wait(), 0);
  uint8_t out[kMaxRecordSize];
  EXPECT_EQ(queue.TakeRecord(out), 22u);
  EXPECT_TRUE(queue.Put(test::MakeRecord(2, 10).bytes));
  EXPECT_FALSE(queue.IsEmpty());
}

}  // namespace
}  // namespace zel
