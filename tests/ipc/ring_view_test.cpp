// The ring discipline on a plain buffer: what fits, where records split, what is corrupt.

#include "ipc/ring_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipc/record_builder.h"

namespace zel {
namespace {

using test::MakeStored;
using test::RecordMatches;

// A ring of `capacity` bytes with a canary zone behind it.
class RingViewTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kCapacity = 100;
  static constexpr uint8_t kCanary = 0xEE;
  RingViewTest() : storage(kCapacity + 64, kCanary), ring(storage.data(), kCapacity, read, write) {}

  bool CanaryIntact() const {
    for (size_t i = kCapacity; i < storage.size(); ++i) {
      if (storage[i] != kCanary) return false;
    }
    return true;
  }
  // Takes the next record and checks it is record `sequence`.
  bool TakeMatches(uint32_t sequence) {
    uint16_t length = 0;
    if (ring.PeekPayloadLength(&length) != RingView::Head::kRecord) return false;
    uint8_t out[kMaxRecordSize];
    ring.Take(out, length + kRecordHeaderSize);
    return RecordMatches(sequence, out, length + kRecordHeaderSize);
  }

  std::vector<uint8_t> storage;
  uint32_t read = 0;
  uint32_t write = 0;
  RingView ring;
};

TEST_F(RingViewTest, RecordOfExactlyTheFreeSpaceIsRefused) {
  EXPECT_FALSE(ring.Put(MakeStored(1, kCapacity).bytes));
  EXPECT_EQ(write, 0u);
  EXPECT_TRUE(ring.Put(MakeStored(1, kCapacity - 1).bytes));
  EXPECT_EQ(write, kCapacity - 1);
  EXPECT_FALSE(ring.IsEmpty());

  // Wrapped: R = 40, W = 20 leaves 20 bytes free; 20 refused, 19 accepted.
  read = 40;
  write = 20;
  EXPECT_FALSE(ring.Put(MakeStored(2, 20).bytes));
  EXPECT_TRUE(ring.Put(MakeStored(2, 19).bytes));
  EXPECT_EQ(write, 39u);
  EXPECT_TRUE(CanaryIntact());
}

TEST_F(RingViewTest, LengthFieldSplitAtTheEndOfTheRing) {
  // W = capacity - 1: the low length byte goes into the last ring byte, the rest to ring[0].
  read = write = kCapacity - 1;
  ASSERT_TRUE(ring.Put(test::MakeRecord(7, 30).bytes));
  EXPECT_EQ(storage[kCapacity - 1], 30);  // low byte of payloadLength
  EXPECT_EQ(storage[0], 0);               // high byte
  EXPECT_EQ(write, 41u);                  // (99 + 42) mod 100
  EXPECT_TRUE(TakeMatches(7));
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_TRUE(CanaryIntact());
}

TEST_F(RingViewTest, RecordsSplitAtEveryPointReadBackIntact) {
  // Start the same 25-byte record at every offset near the end, so that the split falls
  // on each of its bytes (and exactly at the end, where nothing wraps).
  for (uint32_t start = kCapacity - 26; start < kCapacity; ++start) {
    read = write = start;
    ASSERT_TRUE(ring.Put(MakeStored(start, 25).bytes)) << start;
    ASSERT_TRUE(ring.Put(MakeStored(start + 1000, 12).bytes)) << start;
    EXPECT_TRUE(TakeMatches(start)) << start;
    EXPECT_TRUE(TakeMatches(start + 1000)) << start;
    EXPECT_TRUE(ring.IsEmpty()) << start;
    EXPECT_EQ(read, (start + 37) % kCapacity);
  }
  EXPECT_TRUE(CanaryIntact());
}

TEST_F(RingViewTest, ZeroLengthRecordTakesTwelveBytes) {
  ASSERT_TRUE(ring.Put(test::MakeRecord(3, 0).bytes));
  EXPECT_EQ(write, 12u);
  uint16_t length = 99;
  ASSERT_EQ(ring.PeekPayloadLength(&length), RingView::Head::kRecord);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(TakeMatches(3));
}

TEST(RingViewLimits, RecordOverTwoThousandBytesIsRefused) {
  std::vector<uint8_t> storage(8000);
  uint32_t read = 0, write = 0;
  RingView ring(storage.data(), 8000, read, write);
  uint8_t record[2100] = {};
  PutU16(record, kMaxPayloadLength + 1);
  EXPECT_FALSE(ring.Put(record));
  PutU16(record, kMaxPayloadLength);
  EXPECT_TRUE(ring.Put(record));
  EXPECT_EQ(write, kMaxRecordSize);
}

TEST_F(RingViewTest, InconsistentOffsetsAndImpossibleRecordsAreReported) {
  read = kCapacity;  // offset outside the ring
  EXPECT_FALSE(ring.IsConsistent());
  read = 0;
  write = kCapacity + 5;
  EXPECT_FALSE(ring.IsConsistent());

  uint16_t length = 0;
  // Fewer than 12 bytes queued cannot be a record.
  read = 0;
  write = 5;
  ASSERT_TRUE(ring.IsConsistent());
  EXPECT_EQ(ring.PeekPayloadLength(&length), RingView::Head::kCorrupt);
  // A length field announcing more than is queued.
  write = 20;
  PutU16(storage.data(), 9);  // 21 bytes announced, 20 queued
  EXPECT_EQ(ring.PeekPayloadLength(&length), RingView::Head::kCorrupt);
  PutU16(storage.data(), 8);  // exactly 20: fine
  EXPECT_EQ(ring.PeekPayloadLength(&length), RingView::Head::kRecord);
  EXPECT_EQ(length, 8);

  uint32_t zero = 0;
  RingView noRing(storage.data(), 0, zero, zero);
  EXPECT_FALSE(noRing.IsConsistent());
}

}  // namespace
}  // namespace zel
