#pragma once
// PendingTransmitRing: the server's own list of send requests (ServerRequest records with
// request code 103) that wait for the adapter's transmit confirmation, oldest first. It has
// the ring discipline of the shared queues (records back to back, wrapping, one byte always
// left free) on a process-local ring of 7476 bytes, and no statistics.
//
// The dispatcher puts records on the timer thread while the receive path takes or clears
// them on the port's thread: a process-local lock keeps the two from interleaving.

#include <cstdint>
#include <mutex>

namespace zel {

class PendingTransmitRing {
 public:
  static constexpr uint32_t kCapacity = 7476;

  PendingTransmitRing() = default;
  PendingTransmitRing(const PendingTransmitRing&) = delete;
  PendingTransmitRing& operator=(const PendingTransmitRing&) = delete;

  // Appends the whole record (12-byte header and payloadLength payload bytes). False when it
  // is longer than 2000 bytes or does not fit while leaving one ring byte free.
  bool Put(const void* record);
  // Removes the oldest record and copies it whole into `destination` (2000 bytes). Answers
  // the bytes copied, 0 when empty.
  uint32_t TakeRecord(void* destination);
  bool IsEmpty();
  // Where the next Put writes, and taking back everything put since: for a sender that keeps
  // every other Put out meanwhile and whose frame did not go out (no confirmation will come).
  uint32_t Mark();
  void RollBack(uint32_t mark);
  // Discards every record.
  void Clear();

 private:
  std::mutex mutex_;
  uint32_t readOffset_ = 0;
  uint32_t writeOffset_ = 0;
  uint8_t ring_[kCapacity] = {};
};

}  // namespace zel
