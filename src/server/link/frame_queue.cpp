#include "server/link/frame_queue.h"

#include <cstring>

namespace zel {

bool FrameQueue::Push(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0 || length > static_cast<uint32_t>(kFrameBufferSize)) {
    return false;
  }
  std::lock_guard guard(lock);
  if (count == kFrames) return false;
  const uint32_t slot = (head + count) % kFrames;
  std::memcpy(frames[slot], bytes, length);
  lengths[slot] = length;
  ++count;
  return true;
}

bool FrameQueue::PushFrontLocked(const uint8_t* bytes, uint32_t length) {
  if (count == kFrames) return false;
  head = (head + kFrames - 1) % kFrames;
  std::memmove(frames[head], bytes, length);
  lengths[head] = length;
  ++count;
  return true;
}

bool FrameQueue::PushFront(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0 || length > static_cast<uint32_t>(kFrameBufferSize)) {
    return false;
  }
  std::lock_guard guard(lock);
  return PushFrontLocked(bytes, length);
}

uint32_t FrameQueue::Take(uint8_t* out) {
  std::lock_guard guard(lock);
  if (count == 0) return 0;
  const uint32_t length = lengths[head];
  std::memcpy(out, frames[head], length);
  std::memcpy(inFlight, frames[head], length);
  inFlightLength = length;
  head = (head + 1) % kFrames;
  --count;
  return length;
}

bool FrameQueue::Retransmit() {
  std::lock_guard guard(lock);
  if (inFlightLength == 0) return false;
  return PushFrontLocked(inFlight, inFlightLength);
}

bool FrameQueue::Empty() const {
  std::lock_guard guard(lock);
  return count == 0;
}

uint32_t FrameQueue::FrontLength() const {
  std::lock_guard guard(lock);
  return count == 0 ? 0 : lengths[head];
}

void FrameQueue::Clear() {
  std::lock_guard guard(lock);
  head = count = inFlightLength = 0;
}

}  // namespace zel
