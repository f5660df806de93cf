#pragma once
// RingView: the ring discipline of the shared queues, applied to a ring that someone else
// owns (the mapped queue under its mutex, or a process-local ring such as the server's
// pending-transmit ring). It takes no lock and allocates nothing.
//
// Records (see queue_record.h) lie back to back and wrap at `capacity`; a record, and even
// its 2-byte length field, may be split at the end of the ring (low byte in the last ring
// byte, high byte at offset 0). The ring is empty exactly when readOffset == writeOffset and
// never becomes completely full: a record of exactly the free space is refused.
//
// Every offset and length is checked before memory is touched; a view whose offsets or next
// record are out of range reports Corrupt and the owner resets it (Clear).

#include <cstdint>

namespace zel {

class RingView {
 public:
  // `ring` holds `capacity` bytes; the two offsets live wherever the owner keeps them.
  RingView(uint8_t* ring, uint32_t capacity, uint32_t& readOffset, uint32_t& writeOffset)
      : ring_(ring), capacity_(capacity), read_(readOffset), write_(writeOffset) {}

  // Capacity is not 0 and both offsets lie inside the ring.
  bool IsConsistent() const;
  // Call only on a consistent view.
  bool IsEmpty() const { return read_ == write_; }
  // Bytes between the read and the write offset. Consistent view only.
  uint32_t UsedBytes() const;

  // Appends the record at `record` (its stored size read from its length field). False when
  // the record is larger than 2000 bytes, or does not leave at least one ring byte free;
  // nothing is written then. Consistent view only.
  bool Put(const void* record);

  enum class Head { Empty, Record, Corrupt };
  // Reads the payload length of the next record. Corrupt when fewer than 12 bytes are
  // queued, or the record would be longer than 2000 bytes or than what is queued.
  // Consistent view only.
  Head PeekPayloadLength(uint16_t* payloadLength) const;
  // Copies the next `count` bytes from the read offset (in two pieces when they wrap) and
  // moves the read offset past them. `count` must be <= UsedBytes(); checked by the caller
  // through PeekPayloadLength.
  void Take(void* destination, uint32_t count);

  // Both offsets to 0: every record is discarded.
  void Clear() { read_ = write_ = 0; }

 private:
  uint8_t* ring_;
  uint32_t capacity_;
  uint32_t& read_;
  uint32_t& write_;
};

}  // namespace zel
