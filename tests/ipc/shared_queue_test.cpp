// SharedQueue in one process: layout of a fresh queue, the ring discipline through the
// mapping, -141, closed queues, and corrupt headers written by "another process" (a second
// raw mapping of the same name).

#include "ipc/shared_queue.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ipc/record_builder.h"
#include "platform/shared_memory.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::MakeRecord;
using test::MakeStored;
using test::PayloadMatches;
using test::RecordMatches;

class SharedQueueTest : public ::testing::Test {
 protected:
  SharedQueueTest()
      : queue("TestQueue", kCommandQueueSize),
        raw(platform::SharedMemory::CreateOrOpen("TestQueue", kCommandQueueSize)) {}

  QueueHeader& Header() { return *static_cast<QueueHeader*>(raw.Data()); }

  test::TempPrefix prefix;  // first: the queue's objects live in its runtime directory
  SharedQueue queue;
  platform::SharedMemory raw;  // the same mapping, as another process sees it
};

TEST_F(SharedQueueTest, FreshQueueLayout) {
  ASSERT_TRUE(queue.IsOpen());
  ASSERT_TRUE(raw.IsOpen());
  EXPECT_TRUE(raw.AlreadyExisted());
  EXPECT_EQ(Header().capacity, 3572u);
  EXPECT_EQ(Header().readOffset, 0u);
  EXPECT_EQ(Header().writeOffset, 0u);
  EXPECT_TRUE(queue.IsEmpty());
  uint8_t out[kMaxRecordSize];
  EXPECT_EQ(queue.GetPayload(out, sizeof out), 0);
  EXPECT_EQ(queue.TakeRecord(out), 0u);
}

TEST_F(SharedQueueTest, RecordsComeOutInOrderThroughBothReads) {
  for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(queue.Put(MakeRecord(i, 100 * i).bytes));
  uint8_t out[kMaxRecordSize];
  for (uint32_t i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(queue.GetPayload(out, kMaxPayloadLength), static_cast<int16_t>(100 * i));
      EXPECT_TRUE(PayloadMatches(i, out, 100 * i));
    } else {
      ASSERT_EQ(queue.TakeRecord(out), 100 * i + kRecordHeaderSize);
      EXPECT_TRUE(RecordMatches(i, out, 100 * i + kRecordHeaderSize));
    }
  }
  EXPECT_TRUE(queue.IsEmpty());
}

TEST_F(SharedQueueTest, FillingLeavesOneByteAndLengthFieldWrapsThroughTheMapping) {
  // Empty ring of 3572: 1800 + 1771 bytes bring W to capacity - 1; 1772 would fill it.
  ASSERT_TRUE(queue.Put(MakeStored(1, 1800).bytes));
  EXPECT_FALSE(queue.Put(MakeStored(2, 1772).bytes));
  ASSERT_TRUE(queue.Put(MakeStored(2, 1771).bytes));
  EXPECT_EQ(Header().writeOffset, 3571u);
  EXPECT_FALSE(queue.Put(MakeRecord(9, 0).bytes));  // no room even for a bare header

  uint8_t out[kMaxRecordSize];
  ASSERT_EQ(queue.TakeRecord(out), 1800u);
  // Next record starts in the last ring byte: its length field is split.
  ASSERT_TRUE(queue.Put(MakeRecord(3, 40).bytes));
  const uint8_t* ring = static_cast<uint8_t*>(raw.Data()) + kQueueHeaderSize;
  EXPECT_EQ(ring[3571], 40);
  EXPECT_EQ(ring[0], 0);
  EXPECT_EQ(Header().writeOffset, 51u);

  ASSERT_EQ(queue.GetPayload(out, kMaxPayloadLength), 1771 - 12);
  EXPECT_TRUE(PayloadMatches(2, out, 1771 - 12));
  ASSERT_EQ(queue.TakeRecord(out), 52u);
  EXPECT_TRUE(RecordMatches(3, out, 52));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST_F(SharedQueueTest, TooSmallBufferAnswers141AndKeepsTheRecord) {
  ASSERT_TRUE(queue.Put(MakeRecord(5, 50).bytes));
  ASSERT_TRUE(queue.Put(MakeRecord(6, 0).bytes));
  uint8_t out[kMaxRecordSize];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(queue.GetPayload(out, 49), -141);
  EXPECT_EQ(out[0], 0xEE);  // nothing copied
  EXPECT_FALSE(queue.IsEmpty());
  ASSERT_EQ(queue.GetPayload(out, 50), 50);
  EXPECT_TRUE(PayloadMatches(5, out, 50));
  // The zero-length record answers 0 and is gone (12 bytes consumed).
  EXPECT_EQ(queue.GetPayload(out, 0), 0);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(Header().readOffset, 62 + 12u);
}

TEST_F(SharedQueueTest, ClearDiscardsRecords) {
  ASSERT_TRUE(queue.Put(MakeRecord(1, 10).bytes));
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(Header().writeOffset, 0u);
  uint8_t out[kMaxRecordSize];
  EXPECT_EQ(queue.TakeRecord(out), 0u);
}

TEST_F(SharedQueueTest, LaterOpenerKeepsTheCreatorsCapacity) {
  ASSERT_TRUE(queue.Put(MakeRecord(1, 10).bytes));
  SharedQueue bigger("TestQueue", 1000000);
  ASSERT_TRUE(bigger.IsOpen());
  EXPECT_EQ(bigger.Capacity(), 3572u);
  uint8_t out[kMaxRecordSize];
  EXPECT_EQ(bigger.GetPayload(out, kMaxPayloadLength), 10);
  // The opener's size does not make room beyond the mapping: the ring is still 3572 bytes.
  ASSERT_TRUE(bigger.Put(MakeStored(2, 1800).bytes));
  EXPECT_FALSE(bigger.Put(MakeStored(3, 1800).bytes));
}

TEST(SharedQueueClosed, ClosedQueueAnswersFailureValues) {
  test::TempPrefix prefix;
  struct Case {
    const char* name;
    uint32_t size;
  } cases[] = {
      {"ZeroSize", 0},
      {"NoRoomForRing", kQueueHeaderSize},
      {"SixteenCharsName", 4096},  // 16 characters: the longest name
      {"SeventeenCharName", 4096},
  };
  for (const Case& c : cases) {
    SharedQueue q(c.name, c.size);
    const bool expectOpen = std::strcmp(c.name, "SixteenCharsName") == 0;
    EXPECT_EQ(q.IsOpen(), expectOpen) << c.name;
    if (expectOpen) continue;
    uint8_t out[kMaxRecordSize];
    EXPECT_FALSE(q.Put(MakeRecord(1, 1).bytes)) << c.name;
    EXPECT_EQ(q.GetPayload(out, kMaxPayloadLength), 0) << c.name;
    EXPECT_EQ(q.TakeRecord(out), 0u) << c.name;
    EXPECT_FALSE(q.IsEmpty()) << c.name;
    q.Clear();
  }
}

// A header that another process scribbled on: each operation fails as on an empty queue,
// the queue is reset to empty with its real capacity, and works again afterwards. A writer
// never reads queued records, so a bad record between offsets in range does not stop a Put:
// a later read meets it and resets.
TEST_F(SharedQueueTest, CorruptHeadersAreResetNeverFollowed) {
  struct Case {
    const char* what;
    void (*corrupt)(QueueHeader&, uint8_t* ring);
    bool badRecordOnly;
  } cases[] = {
      {"capacity 0", [](QueueHeader& h, uint8_t*) { h.capacity = 0; }, false},
      {"capacity beyond the mapping", [](QueueHeader& h, uint8_t*) { h.capacity = 3573; }, false},
      {"capacity far beyond", [](QueueHeader& h, uint8_t*) { h.capacity = 0xFFFFFFF0u; }, false},
      {"read offset at capacity", [](QueueHeader& h, uint8_t*) { h.readOffset = 3572; }, false},
      {"write offset huge", [](QueueHeader& h, uint8_t*) { h.writeOffset = 0x80000000u; }, false},
      {"next length beyond queued bytes", [](QueueHeader&, uint8_t* ring) { PutU16(ring, 100); },
       true},
      {"next length over 2000 bytes",
       [](QueueHeader& h, uint8_t* ring) {
         PutU16(ring, 3000);
         h.writeOffset = 3500;
       },
       true},
      {"fewer than 12 bytes queued", [](QueueHeader& h, uint8_t*) { h.writeOffset = 7; }, true},
  };
  uint8_t* ring = static_cast<uint8_t*>(raw.Data()) + kQueueHeaderSize;
  enum Op { kGetPayload, kTakeRecord, kPut, kIsEmpty };
  for (const Case& c : cases) {
    for (int op = kGetPayload; op <= kIsEmpty; ++op) {
      SCOPED_TRACE(testing::Message() << c.what << ", operation " << op);
      queue.Clear();
      ASSERT_TRUE(queue.Put(MakeRecord(1, 20).bytes));  // 32 bytes queued
      c.corrupt(Header(), ring);
      uint8_t out[kMaxRecordSize];
      switch (op) {
        case kGetPayload:
          EXPECT_EQ(queue.GetPayload(out, kMaxPayloadLength), 0);
          break;
        case kTakeRecord:
          EXPECT_EQ(queue.TakeRecord(out), 0u);
          break;
        case kPut:
          if (c.badRecordOnly) {
            // Appended after whatever is queued; reads stay inside the ring until one meets
            // the bad record and resets.
            EXPECT_TRUE(queue.Put(MakeRecord(2, 20).bytes));
            int reads = 0;
            while (queue.TakeRecord(out) != 0) ASSERT_LT(++reads, 3);
          } else {
            EXPECT_FALSE(queue.Put(MakeRecord(2, 20).bytes));
          }
          break;
        case kIsEmpty:
          EXPECT_TRUE(queue.IsEmpty());
          break;
      }
      EXPECT_EQ(Header().capacity, 3572u);
      EXPECT_EQ(Header().readOffset, 0u);
      EXPECT_EQ(Header().writeOffset, 0u);
      ASSERT_TRUE(queue.Put(MakeRecord(3, 20).bytes));
      ASSERT_EQ(queue.TakeRecord(out), 32u);
      EXPECT_TRUE(RecordMatches(3, out, 32));
    }
  }
}

TEST_F(SharedQueueTest, RecordOverTwoThousandBytesIsRefused) {
  uint8_t record[2100] = {};
  PutU16(record, kMaxPayloadLength + 1);
  EXPECT_FALSE(queue.Put(record));
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
}  // namespace zel
