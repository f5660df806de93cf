// OutputQueue and InputQueue: statistics, byte limits, handles with and without an own
// entry, and what emptying the ring does to the counters.

#include "ipc/stats_queues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "ipc/record_builder.h"
#include "platform/shared_memory.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::MakeRecord;
using test::MakeStored;
using test::PayloadMatches;

// Returns the handle's own statistics entry; when the handle has none, it fails the current test
// and returns zeros.
QueueStats Own(StatsQueue& q) {
  QueueStats s{};
  EXPECT_TRUE(q.CopyOwnStats(&s));
  return s;
}

TEST(OutputQueueTest, WriterCountsAndReaderUncountsByClientIndex) {
  test::TempPrefix prefix;
  OutputQueue server;
  // The first argument is a byte limit on queued payload and the second is the writer's client
  // index. The default-constructed handle is the reader.
  OutputQueue client3(1000, 3);
  ASSERT_TRUE(server.IsOpen());
  ASSERT_TRUE(client3.IsOpen());
  ASSERT_TRUE(client3.Put(MakeRecord(1, 100, 3).bytes));
  ASSERT_TRUE(client3.Put(MakeRecord(2, 300, 3).bytes));

  QueueStats s = Own(client3);
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.recordsQueued, 2u);
  EXPECT_EQ(s.recordsQueuedPeak, 2u);
  // Counters hold payload bytes, not stored sizes: 100 + 300 = 400, not 424.
  EXPECT_EQ(s.bytesQueued, 400u);
  EXPECT_EQ(s.bytesQueuedPeak, 400u);
  EXPECT_EQ(s.recordsPut, 2u);
  EXPECT_EQ(s.bytesPut, 400u);
  EXPECT_EQ(s.putsRefused, 0u);

  uint8_t out[kMaxRecordSize];
  EXPECT_EQ(server.GetPayload(out, kMaxPayloadLength), 0);  // not a payload queue
  // 112 is 100 payload bytes plus the 12-byte header. The take is uncounted from the entry of the
  // index in the record's header, here 3.
  ASSERT_EQ(server.TakeRecord(out), 112u);
  s = Own(client3);
  EXPECT_EQ(s.recordsQueued, 1u);
  EXPECT_EQ(s.bytesQueued, 300u);
  EXPECT_EQ(s.recordsQueuedPeak, 2u);  // peaks and totals stay
  EXPECT_EQ(s.bytesQueuedPeak, 400u);
  EXPECT_EQ(s.bytesPut, 400u);
  EXPECT_FALSE(server.CopyOwnStats(&s));  // the reader has no entry
}

TEST(OutputQueueTest, ByteLimitRefusesEvenWithRoomInTheRing) {
  test::TempPrefix prefix;
  OutputQueue server;
  OutputQueue client(250, 0);
  ASSERT_TRUE(client.Put(MakeRecord(1, 200, 0).bytes));
  // The limit applies to queued payload bytes: 200 + 51 = 251 is refused and counted in
  // putsRefused, while 200 + 50 = 250 passes.
  EXPECT_FALSE(client.Put(MakeRecord(2, 51, 0).bytes));  // 251 > 250
  ASSERT_TRUE(client.Put(MakeRecord(3, 50, 0).bytes));   // exactly the limit
  QueueStats s = Own(client);
  EXPECT_EQ(s.putsRefused, 1u);
  EXPECT_EQ(s.bytesQueued, 250u);
  EXPECT_EQ(s.recordsPut, 2u);

  // Taking a record frees its bytes for the writer again.
  uint8_t out[kMaxRecordSize];
  // After this take, 50 bytes stay queued, so another 200 reaches the limit exactly.
  ASSERT_EQ(server.TakeRecord(out), 212u);
  EXPECT_TRUE(client.Put(MakeRecord(4, 200, 0).bytes));
}

TEST(OutputQueueTest, FullRingCountsAsRefusedPut) {
  test::TempPrefix prefix;
  // A limit near the uint32_t maximum leaves ring space as the only bound.
  OutputQueue client(0xFFFFFFF0u, 1);
  uint32_t accepted = 0;
  while (client.Put(MakeStored(accepted, kMaxRecordSize, 1).bytes)) ++accepted;
  // The count is 262144 / kMaxRecordSize, rounded down; the Put that ends the loop is the one
  // refusal counted.
  EXPECT_EQ(accepted, 262144u / kMaxRecordSize);
  QueueStats s = Own(client);
  EXPECT_EQ(s.putsRefused, 1u);
  EXPECT_EQ(s.recordsQueued, accepted);
}

// The records the server takes next, as (client index, sequence) pairs, until empty.
std::vector<std::pair<int, uint32_t>> Drain(OutputQueue& server) {
  std::vector<std::pair<int, uint32_t>> taken;
  uint8_t out[kMaxRecordSize];
  while (const uint32_t n = server.TakeRecord(out)) {
    uint32_t sequence = 0;
    while (sequence < 1000 && !test::RecordMatches(sequence, out, n)) ++sequence;
    taken.emplace_back(RecordClientIndex(out), sequence);
  }
  return taken;
}

using Taken = std::vector<std::pair<int, uint32_t>>;

TEST(OutputQueueTest, NewWriterDropsOnlyWhatItsIndexLeftQueued) {
  test::TempPrefix prefix;
  OutputQueue server;
  OutputQueue first(100000, 0);
  ASSERT_TRUE(first.Put(MakeRecord(1, 500, 0).bytes));
  {
    // A client of index 1 that queued and went without its records being sent.
    OutputQueue gone(100000, 1);
    ASSERT_TRUE(gone.Put(MakeRecord(2, 30, 1).bytes));
  }
  ASSERT_TRUE(first.Put(MakeRecord(3, 40, 0).bytes));
  // The next client of index 1 starts from nothing of its index; index 0 keeps its sends.
  OutputQueue second(100000, 1);
  QueueStats s = Own(second);
  EXPECT_EQ(s.recordsQueued, 0u);
  EXPECT_EQ(s.recordsPut, 0u);
  EXPECT_EQ(Own(first).recordsQueued, 2u);
  EXPECT_EQ(Drain(server), (Taken{{0, 1}, {0, 3}}));
  EXPECT_EQ(Own(first).bytesQueued, 0u);
}

TEST(OutputQueueTest, ResetOwnStatsZeroesTheEntryAndDropsOnlyOwnRecords) {
  test::TempPrefix prefix;
  OutputQueue server;
  OutputQueue a(100000, 2);
  OutputQueue b(100000, 5);
  ASSERT_TRUE(a.Put(MakeRecord(1, 10, 2).bytes));
  ASSERT_TRUE(b.Put(MakeRecord(2, 20, 5).bytes));
  ASSERT_TRUE(a.Put(MakeRecord(3, 10, 2).bytes));
  ASSERT_TRUE(b.Put(MakeRecord(4, 20, 5).bytes));
  // Zeroes a's entry, reserved field included, and removes records 1 and 3 from the ring; b's
  // records and counters stay.
  a.ResetOwnStats();
  QueueStats sa = Own(a);
  QueueStats zero{};
  EXPECT_EQ(std::memcmp(&sa, &zero, sizeof zero), 0);
  QueueStats sb = Own(b);
  EXPECT_EQ(sb.recordsPut, 2u);
  EXPECT_EQ(sb.recordsQueued, 2u);
  EXPECT_EQ(Drain(server), (Taken{{5, 2}, {5, 4}}));
  EXPECT_EQ(Own(b).bytesQueued, 0u);
}

TEST(OutputQueueTest, RemovingOwnRecordsKeepsOthersInOrderAcrossTheRingsEnd) {
  test::TempPrefix prefix;
  OutputQueue server;
  OutputQueue a(0xFFFFFFF0u, 3);
  OutputQueue b(0xFFFFFFF0u, 4);
  // Move the read and write offsets near the end of the ring, so that the records below wrap.
  uint32_t filled = 0;
  while (a.Put(MakeStored(filled, kMaxRecordSize, 3).bytes)) ++filled;
  uint8_t out[kMaxRecordSize];
  // Taking every record back leaves read equal to write where filling stopped, so the 40 records
  // below cross the ring's end.
  for (uint32_t i = 0; i < filled; ++i) ASSERT_NE(server.TakeRecord(out), 0u);
  for (uint32_t i = 0; i < 40; ++i) {
    // Every third record (i = 0, 3, ..., 39) comes from b with index 4; payload lengths grow to
    // 100 + 37 * 39 = 1543.
    OutputQueue& writer = i % 3 == 0 ? b : a;
    ASSERT_TRUE(
        writer.Put(MakeRecord(i, static_cast<uint16_t>(100 + 37 * i), i % 3 == 0 ? 4 : 3).bytes));
  }
  a.RemoveOwnRecords();
  EXPECT_EQ(Own(a).recordsQueued, 0u);
  Taken expected;
  // b's 14 records must come out in their original order after a's records are cut from between
  // them.
  for (uint32_t i = 0; i < 40; i += 3) expected.emplace_back(4, i);
  EXPECT_EQ(Drain(server), expected);
}

TEST(InputQueueTest, ServerPutsCountForTheRecordsClientAndClientReadsUncount) {
  test::TempPrefix prefix;
  const uint32_t size = 16 * 8000;
  InputQueue client("ZEL_InputQ04", size, size, 4);
  // The client handle takes a name, mapping size, byte limit and client index; the server handle
  // has no limit and no entry.
  InputQueue server("ZEL_InputQ04", size);
  ASSERT_TRUE(client.IsOpen());
  ASSERT_TRUE(server.IsOpen());
  EXPECT_EQ(client.Capacity(), size - kQueueHeaderSize);

  // Server Puts count under the index in the record header, so they show in the client's entry.
  ASSERT_TRUE(server.Put(MakeRecord(1, 30, 4).bytes));
  ASSERT_TRUE(server.Put(MakeRecord(2, 40, 4).bytes));
  QueueStats s = Own(client);
  EXPECT_EQ(s.recordsQueued, 2u);
  EXPECT_EQ(s.bytesQueued, 70u);

  uint8_t out[kMaxRecordSize];
  EXPECT_EQ(client.TakeRecord(out), 0u);  // not a record queue
  EXPECT_EQ(client.GetPayload(out, 29), -141);
  EXPECT_EQ(Own(client).recordsQueued, 2u);  // -141 changes nothing
  ASSERT_EQ(client.GetPayload(out, kMaxPayloadLength), 30);
  EXPECT_TRUE(PayloadMatches(1, out, 30));
  s = Own(client);
  EXPECT_EQ(s.recordsQueued, 1u);
  EXPECT_EQ(s.bytesQueued, 40u);
  EXPECT_EQ(s.recordsPut, 2u);
}

TEST(InputQueueTest, ClientHandleLimitsServerHandleDoesNot) {
  test::TempPrefix prefix;
  const uint32_t size = 16 * 8000;
  InputQueue limited("ZEL_InputQ00", size, 100, 0);
  ASSERT_TRUE(limited.Put(MakeRecord(1, 100, 0).bytes));
  EXPECT_FALSE(limited.Put(MakeRecord(2, 1, 0).bytes));
  EXPECT_EQ(Own(limited).putsRefused, 1u);

  InputQueue server("ZEL_InputQ00", size);
  EXPECT_TRUE(server.Put(MakeRecord(3, 500, 0).bytes));
  // The server handle skips the byte limit but still counts under index 0: 100 + 500 = 600.
  EXPECT_EQ(Own(limited).bytesQueued, 600u);
  EXPECT_FALSE(server.CopyOwnStats(nullptr));
}

TEST(InputQueueTest, RecordWithoutValidClientIndexIsQueuedUncounted) {
  test::TempPrefix prefix;
  InputQueue server("ZEL_InputQ01", 16 * 8000);
  InputQueue client("ZEL_InputQ01", 16 * 8000, 16 * 8000, 1);
  // Index 0xFF matches no client, so the record is queued but counted nowhere, and reading it
  // leaves client 1's counters at zero.
  ASSERT_TRUE(server.Put(MakeRecord(1, 10, 0xFF).bytes));
  uint8_t out[kMaxRecordSize];
  EXPECT_EQ(client.GetPayload(out, kMaxPayloadLength), 10);
  QueueStats s = Own(client);
  EXPECT_EQ(s.recordsQueued, 0u);  // never below 0
  EXPECT_EQ(s.bytesQueued, 0u);
}

}  // namespace
}  // namespace zel
