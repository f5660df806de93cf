// PortQueues: the pending writes and the replies both ports keep between the controller's
// threads and their own.

#include "server/link/port_queues.h"

#include <gtest/gtest.h>

#include "server/link/link_test_support.h"

namespace zel {
namespace {

using test::Bytes;
using test::Hex;

class PortQueuesTest : public ::testing::Test {
 protected:
  // Each test gets queues that are already open; the destructor closes them again, so no test
  // calls Open or Close itself.
  PortQueuesTest() { queues.Open(); }
  ~PortQueuesTest() override { queues.Close(); }

  void Post(const char* frame, bool keepUntaken) {
    const Bytes bytes = Hex(frame);
    queues.PostReply(bytes.data(), static_cast<uint32_t>(bytes.size()), keepUntaken);
  }
  // The next reply, empty when none came (after the wait).
  Bytes Take(uint32_t capacity = kFrameBufferSize) {
    // The buffer always has full size, while `capacity` can be smaller to stand for a caller with
    // less room; a result of zero or below becomes an empty reply.
    uint8_t buffer[kFrameBufferSize];
    const int32_t n = queues.TakeReply(buffer, capacity);
    return Bytes(buffer, buffer + (n > 0 ? n : 0));
  }

  PortQueues queues;
};

TEST_F(PortQueuesTest, RepliesKeptInOrderOrReplacedAsThePortAsks) {
  Post("12 31 BD 10 03", true);
  Post("20 03 60 01 02 03 10 03", true);
  EXPECT_EQ(Take(), Hex("12 31 BD 10 03"));
  EXPECT_EQ(Take(), Hex("20 03 60 01 02 03 10 03")) << "the second is ready without a new post";

  // With keepUntaken false, each post replaces the reply not yet taken instead of queuing behind
  // it.
  Post("12 31 BD 10 03", false);
  Post("06 FA 10 03", false);
  EXPECT_EQ(Take(), Hex("06 FA 10 03"));
  EXPECT_EQ(Take(), Bytes{}) << "the replaced reply is gone";
}

TEST_F(PortQueuesTest, AReplyTooLargeStaysForACallWithRoom) {
  Post("12 31 BD 10 03", true);
  // Four bytes is one short of this five-byte frame, so nothing is taken and the frame stays
  // queued.
  EXPECT_EQ(Take(4), Bytes{});
  EXPECT_EQ(Take(5), Hex("12 31 BD 10 03"));
}

TEST_F(PortQueuesTest, AWriteForgetsTheUntakenReplyAndEightWritesFillTheQueue) {
  Post("12 31 BD 10 03", true);
  const Bytes frame = Hex("02 FE 10 03");
  for (uint32_t i = 0; i < FrameQueue::kFrames; ++i) {
    EXPECT_TRUE(queues.QueueWrite(frame.data(), static_cast<uint32_t>(frame.size()))) << i;
  }
  // Queuing a write dropped the reply posted before it.
  EXPECT_EQ(Take(), Bytes{});
  // The queue already holds FrameQueue::kFrames frames, so one more write is refused.
  EXPECT_FALSE(queues.QueueWrite(frame.data(), static_cast<uint32_t>(frame.size())));
  uint8_t out[kFrameBufferSize];
  EXPECT_EQ(queues.Writes().Take(out), frame.size());
  EXPECT_EQ(Bytes(out, out + frame.size()), frame);
}

}  // namespace
}  // namespace zel
