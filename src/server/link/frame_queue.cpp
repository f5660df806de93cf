/*
 * Implements FrameQueue as a ring of kFrames fixed slots under one mutex. head_ indexes the oldest
 * frame and count_ the frames held, so a new tail frame goes to slot (head_ + count_) % kFrames,
 * and a front insert steps head_ back one. Take also copies the frame it removes into inFlight_,
 * which Retransmit later pushes back to the front. TakeIfFits leaves inFlight_ untouched.
 */
#include "server/link/frame_queue.h"

#include <cstring>

namespace zel {

bool FrameQueue::Push(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0 || length > static_cast<uint32_t>(kFrameBufferSize)) {
    return false;
  }
  std::lock_guard guard(lock_);
  if (count_ == kFrames) return false;
  // Example: head_ 6 and count_ 3 give slot (6 + 3) % 8 = 1, wrapping past the end.
  const uint32_t slot = (head_ + count_) % kFrames;
  std::memcpy(frames_[slot], bytes, length);
  lengths_[slot] = length;
  ++count_;
  return true;
}

bool FrameQueue::PushFrontLocked(const uint8_t* bytes, uint32_t length) {
  if (count_ == kFrames) return false;
  // Adding kFrames before subtracting keeps the unsigned index from wrapping below zero, so head_
  // 0 becomes 7.
  head_ = (head_ + kFrames - 1) % kFrames;
  std::memmove(frames_[head_], bytes, length);
  lengths_[head_] = length;
  ++count_;
  return true;
}

bool FrameQueue::PushFront(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0 || length > static_cast<uint32_t>(kFrameBufferSize)) {
    return false;
  }
  std::lock_guard guard(lock_);
  return PushFrontLocked(bytes, length);
}

uint32_t FrameQueue::Take(uint8_t* out) {
  std::lock_guard guard(lock_);
  if (count_ == 0) return 0;
  const uint32_t length = lengths_[head_];
  std::memcpy(out, frames_[head_], length);
  // Kept so that Retransmit can queue this frame again ahead of the rest.
  std::memcpy(inFlight_, frames_[head_], length);
  inFlightLength_ = length;
  head_ = (head_ + 1) % kFrames;
  --count_;
  return length;
}

uint32_t FrameQueue::TakeIfFits(uint8_t* out, uint32_t capacity) {
  std::lock_guard guard(lock_);
  if (count_ == 0 || lengths_[head_] > capacity) return 0;
  const uint32_t length = lengths_[head_];
  std::memcpy(out, frames_[head_], length);
  head_ = (head_ + 1) % kFrames;
  --count_;
  return length;
}

bool FrameQueue::Replace(const uint8_t* bytes, uint32_t length) {
  std::lock_guard guard(lock_);
  // The queue is emptied before the length check, so a rejected frame still leaves it empty.
  head_ = count_ = 0;
  if (bytes == nullptr || length == 0 || length > static_cast<uint32_t>(kFrameBufferSize)) {
    return false;
  }
  std::memcpy(frames_[0], bytes, length);
  lengths_[0] = length;
  count_ = 1;
  return true;
}

bool FrameQueue::Retransmit() {
  std::lock_guard guard(lock_);
  // inFlightLength_ stays 0 until the first Take, and returns to 0 after Clear.
  if (inFlightLength_ == 0) return false;
  return PushFrontLocked(inFlight_, inFlightLength_);
}

bool FrameQueue::Empty() const {
  std::lock_guard guard(lock_);
  return count_ == 0;
}

uint32_t FrameQueue::FrontLength() const {
  std::lock_guard guard(lock_);
  return count_ == 0 ? 0 : lengths_[head_];
}

void FrameQueue::Clear() {
  std::lock_guard guard(lock_);
  head_ = count_ = inFlightLength_ = 0;
}

}  // namespace zel
