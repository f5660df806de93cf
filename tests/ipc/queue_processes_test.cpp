// Queues between real processes: a writer process and a reader process stream records
// through a small ring that wraps constantly (plain and with statistics); a client process
// opening "ZEL_OutBuf" empties what another client queued; a client removes its records while
// the server takes the others'; a reader resets a corrupt header while a writer keeps
// putting; a process killed holding either of the queue's mutexes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/bytes.h"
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
constexpr uint32_t kStreamRecords = 50000;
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

// A client (index 2) that keeps queueing records and removing its own while the server
// takes records of another client (index 1) from the same ring.
constexpr uint32_t kOwnRecords = 20000;
constexpr uint32_t kOtherRecords = 20000;

ZEL_TEST_CHILD(OutBufStreamer) {
  OutputQueue queue(0xFFFFFFF0u, 1);
  if (!queue.IsOpen()) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t i = 0; i < kOtherRecords; ++i) {
    const test::TestRecord r = test::MakeRecord(i, StreamLength(i), 1);
    while (!queue.Put(r.bytes)) {
      if (PastDeadline(deadline)) return 3;
      std::this_thread::yield();
    }
  }
  return 0;
}

ZEL_TEST_CHILD(OutBufRemover) {
  OutputQueue queue(0xFFFFFFF0u, 2);
  if (!queue.IsOpen()) return 2;
  for (uint32_t i = 0; i < kOwnRecords; ++i) {
    queue.Put(test::MakeRecord(i, StreamLength(i), 2).bytes);  // a full ring refuses: fine
    if (i % 7 == 6) queue.RemoveOwnRecords();
  }
  return 0;
}

TEST(QueueProcesses, RemovingOwnRecordsWhileTheServerTakesKeepsTheOthersInOrder) {
  test::TempPrefix prefix;
  OutputQueue server;
  ASSERT_TRUE(server.IsOpen());
  ChildProcess other = ChildProcess::Start("OutBufStreamer");
  ChildProcess remover = ChildProcess::Start("OutBufRemover");
  uint32_t nextOther = 0;
  int64_t lastOwn = -1;
  uint8_t out[kMaxRecordSize];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (nextOther < kOtherRecords && !PastDeadline(deadline)) {
    const uint32_t n = server.TakeRecord(out);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    const uint32_t sequence = GetU32(out + 6);
    if (RecordClientIndex(out) == 1) {
      // Every record of the other client, in order, intact.
      ASSERT_EQ(sequence, nextOther);
      ASSERT_TRUE(test::RecordMatches(sequence, out, n));
      ++nextOther;
    } else {
      // The remover's records that escaped removal: intact and in order.
      ASSERT_EQ(RecordClientIndex(out), 2);
      ASSERT_GT(static_cast<int64_t>(sequence), lastOwn);
      ASSERT_TRUE(test::RecordMatches(sequence, out, n));
      lastOwn = sequence;
    }
  }
  EXPECT_EQ(nextOther, kOtherRecords);
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(remover.Wait(), 0);
  while (server.TakeRecord(out) != 0) EXPECT_EQ(RecordClientIndex(out), 2);
  platform::SharedMemory raw = platform::SharedMemory::OpenExisting(kOutputQueueName);
  ASSERT_TRUE(raw.IsOpen());
  const auto& header = *static_cast<const QueueHeader*>(raw.Data());
  for (int index : {1, 2}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(header.stats[index].recordsQueued, 0u);
    EXPECT_EQ(header.stats[index].bytesQueued, 0u);
  }
}

// Streams numbered records into a small ring until it has put `kCorruptRecords` of them.
constexpr const char* kCorruptQueue = "CorruptQ";
constexpr uint32_t kCorruptRecords = 40000;

ZEL_TEST_CHILD(CorruptStreamWriter) {
  SharedQueue queue(kCorruptQueue, kStreamMapping);
  if (!queue.IsOpen()) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t i = 0; i < kCorruptRecords; ++i) {
    const test::TestRecord r = test::MakeRecord(i, StreamLength(i));
    // Refused when full or when this Put met the corrupt header and reset it: put it again.
    while (!queue.Put(r.bytes)) {
      if (PastDeadline(deadline)) return 3;
      std::this_thread::yield();
    }
  }
  return 0;
}

// The reader scribbles over the capacity (as a stray process would) and reads at once, while
// the writer process keeps putting. Whichever side meets the header first resets it under
// both mutexes; records are lost then, but none is read out of range, changed, repeated or
// reordered, and both sides go on.
TEST(QueueProcesses, CorruptHeaderMetByAReaderWhileAWriterPutsIsReset) {
  test::TempPrefix prefix;
  SharedQueue queue(kCorruptQueue, kStreamMapping);
  ASSERT_TRUE(queue.IsOpen());
  platform::SharedMemory raw = platform::SharedMemory::OpenExisting(kCorruptQueue);
  ASSERT_TRUE(raw.IsOpen());
  auto& header = *static_cast<QueueHeader*>(raw.Data());
  ChildProcess writer = ChildProcess::Start("CorruptStreamWriter");
  int64_t last = -1;
  uint32_t taken = 0;
  int scribbles = 0;
  uint8_t out[kMaxRecordSize];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The writer is never more than a ring (84 records) ahead, so scribbling only in the first
  // half cannot cost the last record.
  while (last + 1 < kCorruptRecords && !PastDeadline(deadline)) {
    if (last < kCorruptRecords / 2 && taken % 50 == 49) {
      std::atomic_ref<uint32_t>(header.capacity).store(0xFFFFFFF0u);
      ++scribbles;
      ++taken;
    }
    const uint32_t n = queue.TakeRecord(out);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    ++taken;
    const uint32_t sequence = GetU32(out + 6);
    ASSERT_GT(static_cast<int64_t>(sequence), last);
    ASSERT_TRUE(test::RecordMatches(sequence, out, n));
    ASSERT_EQ(n, StreamLength(sequence) + kRecordHeaderSize);
    last = sequence;
  }
  EXPECT_EQ(last + 1, kCorruptRecords);
  EXPECT_GT(scribbles, 100);
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(std::atomic_ref<uint32_t>(header.capacity).load(), kStreamRing);
  EXPECT_TRUE(queue.IsEmpty());
}

// Takes one of the queue's mutexes ("<name>MTX" of the writers, "<name>RDX" of the readers),
// says so by creating "HolderReady", and waits to be killed.
ZEL_TEST_CHILD(HoldQueueMutex) {
  platform::NamedMutex mutex(args.at(0).c_str());
  if (mutex.Lock() != platform::LockResult::kAcquired) return 2;
  platform::SharedMemory ready = platform::SharedMemory::CreateOrOpen("HolderReady", 64);
  if (!ready.IsOpen()) return 3;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(QueueProcesses, ProcessKilledHoldingEitherMutexLeavesTheQueueUsable) {
  for (const char* mutexName : {"AbandonQMTX", "AbandonQRDX"}) {
    SCOPED_TRACE(mutexName);
    test::TempPrefix prefix;
    SharedQueue writer("AbandonQ", kCommandQueueSize);
    SharedQueue reader("AbandonQ", kCommandQueueSize);
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.Put(test::MakeRecord(1, 10).bytes));
    ChildProcess holder = ChildProcess::Start("HoldQueueMutex", {mutexName});
    ASSERT_TRUE(test::WaitUntil([] { return platform::SharedMemory::Exists("HolderReady"); },
                                std::chrono::seconds(30)));
    holder.Kill(9);
    ASSERT_EQ(holder.Wait(), 128 + 9);
    // Both sides, and the operations that take both mutexes, get through.
    uint8_t out[kMaxRecordSize];
    ASSERT_EQ(reader.TakeRecord(out), 22u);
    EXPECT_TRUE(test::RecordMatches(1, out, 22));
    ASSERT_TRUE(writer.Put(test::MakeRecord(2, 10).bytes));
    EXPECT_FALSE(reader.IsEmpty());
    reader.Clear();
    EXPECT_TRUE(writer.IsEmpty());
    ASSERT_TRUE(writer.Put(test::MakeRecord(3, 10).bytes));
    ASSERT_EQ(reader.GetPayload(out, kMaxPayloadLength), 10);
    EXPECT_TRUE(test::PayloadMatches(3, out, 10));
  }
}

}  // namespace
}  // namespace zel
