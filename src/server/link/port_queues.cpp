#include "server/link/port_queues.h"

namespace zel {

void PortQueues::Open() { replyReady_ = platform::Event::CreateLocal(); }

void PortQueues::Close() { replyReady_.Close(); }

bool PortQueues::QueueWrite(const uint8_t* bytes, uint32_t length) {
  replyReady_.Reset();
  replies_.Clear();
  return writes_.Push(bytes, length);
}

void PortQueues::PostReply(const uint8_t* frame, uint32_t length, bool keepUntaken) {
  if (keepUntaken) {
    replies_.Push(frame, length);
  } else {
    replies_.Replace(frame, length);
  }
  replyReady_.Set();
}

int32_t PortQueues::TakeReply(uint8_t* buffer, uint32_t capacity) {
  if (replyReady_.Wait(kReplyWaitMs) != platform::WaitResult::kSignalled) return 0;
  if (replies_.Empty()) return 0;
  const uint32_t size = replies_.TakeIfFits(buffer, capacity);
  if (size == 0) {
    replyReady_.Set();  // kept for a later call with room enough, which must not wait
    return 0;
  }
  if (!replies_.Empty()) replyReady_.Set();  // the next call takes the next one at once
  return static_cast<int32_t>(size);
}

}  // namespace zel
