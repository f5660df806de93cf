#pragma once
// FrameQueue: whole frames in order, oldest first, in a fixed buffer. Ports keep two: the
// frames accepted by Port::Write and not yet sent (Write appends a copy and returns at once;
// the writer takes them one at a time, so two writes close together both go out, in order;
// the frame taken last stays remembered, so that a frame the adapter answered negatively can
// go out again before the ones behind it), and the frames received in reply mode and not yet
// taken by ReadReply (so that traffic arriving after a reply does not replace it).
//
// Capacity: kFrames frames of up to kFrameBufferSize bytes each; nothing is allocated per
// frame. A full queue refuses a frame.
// Thread-safe: one side pushes, the other takes.

#include <cstdint>
#include <mutex>

#include "server/link/message_catalogue.h"

namespace zel {

class FrameQueue {
 public:
  static constexpr uint32_t kFrames = 8;

  // Appends a copy of the frame; false (nothing queued) when full or the length is not
  // 1 to kFrameBufferSize.
  bool Push(const uint8_t* bytes, uint32_t length);
  // Puts a frame ahead of everything queued (a request the port makes of its own); false
  // when full.
  bool PushFront(const uint8_t* bytes, uint32_t length);
  // Removes the oldest frame into `out` (kFrameBufferSize bytes) and remembers it as the
  // frame in flight; answers its length, 0 when nothing is queued.
  uint32_t Take(uint8_t* out);
  // Removes the oldest frame into `out` when it has at most `capacity` bytes and answers its
  // length; 0 when nothing is queued or the frame does not fit (it then stays queued). The
  // frame in flight is left as it was.
  uint32_t TakeIfFits(uint8_t* out, uint32_t capacity);
  // Forgets every queued frame and queues a copy of this one in their place; false (nothing
  // queued) when the length is not 1 to kFrameBufferSize.
  bool Replace(const uint8_t* bytes, uint32_t length);
  // Queues the frame in flight again, ahead of the others; false when there is none or the
  // queue is full.
  bool Retransmit();
  bool Empty() const;
  // Length of the oldest frame, 0 when nothing is queued.
  uint32_t FrontLength() const;
  // Forgets every queued frame and the frame in flight.
  void Clear();

 private:
  bool PushFrontLocked(const uint8_t* bytes, uint32_t length);

  mutable std::mutex lock_;
  uint8_t frames_[kFrames][kFrameBufferSize];
  uint32_t lengths_[kFrames] = {};
  uint32_t head_ = 0;   // index of the oldest frame
  uint32_t count_ = 0;  // frames queued
  uint8_t inFlight_[kFrameBufferSize];
  uint32_t inFlightLength_ = 0;
};

}  // namespace zel
