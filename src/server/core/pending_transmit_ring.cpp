/*
 * Keeps a process-local ring of whole request records behind mutex_: every ring call builds a
 * RingView over ring_ and both offsets, and Mark and RollBack undo puts by moving writeOffset_
 * alone.
 */
#include "server/core/pending_transmit_ring.h"

#include "ipc/ring_view.h"

namespace zel {

bool PendingTransmitRing::Put(const void* record) {
  std::lock_guard lock(mutex_);
  RingView ring(ring_, kCapacity, readOffset_, writeOffset_);
  return ring.Put(record);
}

uint32_t PendingTransmitRing::TakeRecord(void* destination) {
  std::lock_guard lock(mutex_);
  RingView ring(ring_, kCapacity, readOffset_, writeOffset_);
  uint16_t payloadLength = 0;
  switch (ring.PeekPayloadLength(&payloadLength)) {
    case RingView::Head::kEmpty:
      return 0;
    case RingView::Head::kCorrupt:
      // Only this process writes the ring, so this cannot happen; never read past it anyway.
      ring.Clear();
      return 0;
    case RingView::Head::kRecord:
      break;
  }
  // A record is its 12-byte header plus the payload, so a payloadLength of 100 gives 112 bytes
  // taken and answered.
  const uint32_t size = payloadLength + 12u;
  ring.Take(destination, size);
  return size;
}

bool PendingTransmitRing::IsEmpty() {
  std::lock_guard lock(mutex_);
  return readOffset_ == writeOffset_;
}

void PendingTransmitRing::Clear() {
  std::lock_guard lock(mutex_);
  readOffset_ = writeOffset_ = 0;
}

uint32_t PendingTransmitRing::Mark() {
  std::lock_guard lock(mutex_);
  return writeOffset_;
}

void PendingTransmitRing::RollBack(uint32_t mark) {
  std::lock_guard lock(mutex_);
  // A mark at or past kCapacity is ignored, and the write offset stays where it is.
  if (mark < kCapacity) writeOffset_ = mark;
}

}  // namespace zel
