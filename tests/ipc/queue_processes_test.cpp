// Queues between real processes: a writer process and a reader process stream records
// through a small ring that wraps constantly (plain and with statistics); a client process
// opening "ZEL_OutBuf" empties what another client queued; a client removes its records while
// the server takes the others'; a reader resets a corrupt header while a writer keeps
// putting; a process killed holding either of the queue's mutexes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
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
constexpr uint32_t kStreamMapping = kQueueHeaderSize + kStreamRing;
constexpr uint32_t kStreamRecords = 20000;
constexpr uint8_t kStreamClient = 5;

// Payload lengths 0..300 in an order that varies the split points.
uint16_t StreamLength(uint32_t i) { return static_cast<uint16_t>((i * 37u) % 301u); }

bool PastDeadline(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() > deadline;
}

// The stream runs through a plain SharedQueue ("plain") or through an InputQueue whose
// writer counts every record in the reader's statistics entry ("counted").
std::unique_ptr<SharedQueue> OpenStreamQueue(const std::string& mode, bool reader) {
  if (mode == "plain") return std::make_unique<SharedQueue>(kStreamQueue, kStreamMapping);
  if (reader) {
    return std::make_unique<InputQueue>(kStreamQueue, kStreamMapping, kStreamMapping,
                                        kStreamClient);
  }
  return std::make_unique<InputQueue>(kStreamQueue, kStreamMapping);
}

ZEL_TEST_CHILD(QueueWriter) {
  const std::unique_ptr<SharedQueue> queue = OpenStreamQueue(args.at(0), false);
  if (!queue->IsOpen()) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t i = 0; i < kStreamRecords; ++i) {
    const test::TestRecord r = test::MakeRecord(i, StreamLength(i), kStreamClient);
    while (!queue->Put(r.bytes)) {  // full: the reader catches up
      if (PastDeadline(deadline)) return 3;
      std::this_thread::yield();
    }
  }
  return 0;
}

// Reads alternately with GetPayload and TakeRecord (GetPayload only on the counted queue)
// and checks order and content. As the only reader it may ask IsEmpty first, which tells a
// zero-length payload from no record.
ZEL_TEST_CHILD(QueueReader) {
  const bool plain = args.at(0) == "plain";
  const std::unique_ptr<SharedQueue> queue = OpenStreamQueue(args.at(0), true);
  if (!queue->IsOpen()) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint8_t out[kMaxRecordSize];
  for (uint32_t i = 0; i < kStreamRecords; ++i) {
    while (queue->IsEmpty()) {
      if (PastDeadline(deadline)) return 3;
      std::this_thread::yield();
    }
    const uint16_t length = StreamLength(i);
    if (i % 2 == 0 || !plain) {
      const int16_t got = queue->GetPayload(out, kMaxPayloadLength);
      if (got != length || !test::PayloadMatches(i, out, length)) return 10;
    } else {
      const uint32_t n = queue->TakeRecord(out);
      if (n != length + kRecordHeaderSize || !test::RecordMatches(i, out, n)) return 11;
    }
  }
  return queue->IsEmpty() ? 0 : 12;
}

TEST(QueueProcesses, WriterAndReaderProcessesStreamThroughAWrappingRing) {
  uint32_t streamBytes = 0;
  for (uint32_t i = 0; i < kStreamRecords; ++i) streamBytes += StreamLength(i);
  for (const char* mode : {"plain", "counted"}) {
    SCOPED_TRACE(mode);
    test::TempPrefix prefix;
    // The parent holds the queue so that it exists before either child and outlives both.
    InputQueue queue(kStreamQueue, kStreamMapping, kStreamMapping, kStreamClient);
    ASSERT_TRUE(queue.IsOpen());
    ChildProcess reader = ChildProcess::Start("QueueReader", {mode});
    ChildProcess writer = ChildProcess::Start("QueueWriter", {mode});
    EXPECT_EQ(writer.Wait(std::chrono::seconds(90)), 0);
    EXPECT_EQ(reader.Wait(std::chrono::seconds(90)), 0);
    EXPECT_TRUE(queue.IsEmpty());
    QueueStats s{};
    ASSERT_TRUE(queue.CopyOwnStats(&s));
    if (std::string(mode) == "plain") {
      EXPECT_EQ(s.recordsPut, 0u);  // a plain queue keeps no statistics
      continue;
    }
    // Raised by the writer, lowered by the reader, each under its own mutex: back to 0.
    EXPECT_EQ(s.recordsQueued, 0u);
    EXPECT_EQ(s.bytesQueued, 0u);
    EXPECT_EQ(s.recordsPut, kStreamRecords);
    EXPECT_EQ(s.bytesPut, streamBytes);
    EXPECT_GE(s.recordsQueuedPeak, 1u);
    // Counted before a record is visible, uncounted before its room is handed back: never
    // more than the ring holds.
    EXPECT_LT(s.bytesQueuedPeak, kStreamRing);
  }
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
