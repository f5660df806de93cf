#pragma once
// WriteQueue: the frames a port has accepted and not yet sent, oldest first. Port::Write
// appends a copy and returns at once; the port's writer takes them one at a time, so two
// writes close together both go out, in order. The frame taken last stays remembered, so
// that a frame the adapter answered negatively can go out again before the ones behind it.
//
// Capacity: kFrames frames of up to kFrameBufferSize bytes each (a fixed buffer; nothing is
// allocated per frame). A full queue refuses the write, which the port answers with 0.
// Thread-safe: Write runs on the controller's threads, Take and Retransmit on the port's.

#include <cstdint>
#include <mutex>

#include "server/link/message_catalogue.h"

namespace zel {

class WriteQueue {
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
  // Queues the frame in flight again, ahead of the others; false when there is none or the
  // queue is full.
  bool Retransmit();
  bool Empty() const;
  // Forgets every queued frame and the frame in flight.
  void Clear();

 private:
  bool PushFrontLocked(const uint8_t* bytes, uint32_t length);

  mutable std::mutex lock;
  uint8_t frames[kFrames][kFrameBufferSize];
  uint32_t lengths[kFrames] = {};
  uint32_t head = 0;   // index of the oldest frame
  uint32_t count = 0;  // frames queued
  uint8_t inFlight[kFrameBufferSize];
  uint32_t inFlightLength = 0;
};

}  // namespace zel
