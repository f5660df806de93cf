#pragma once
// The adapter's side of the frame protocol: the same frames as the server's, seen from the
// device. Kept apart from the server's frame layer on purpose, so that tests of one against
// the other are tests of two implementations.
//   body 02 -> 02 FE 10 03;   body 10 00 -> 10 10 00 F0 10 03

#include <cstddef>
#include <cstdint>

namespace zel::sim {

inline constexpr size_t kFrameCapacity = 4096;

// Checksum of the frame protocol (and of J1708 messages): the bytes plus it sum to 0.
uint8_t Checksum(const uint8_t* bytes, size_t count);

// Writes body, checksum (escaped) and end marker to `out`; answers the frame size, or 0 when
// it would not fit `capacity`.
size_t BuildFrame(const uint8_t* body, size_t length, uint8_t* out, size_t capacity);
// The same with a checksum of the caller's choice (for frames corrupted on purpose).
size_t BuildFrameWith(const uint8_t* body, size_t length, uint8_t checksum, uint8_t* out,
                      size_t capacity);

// Size of `length` bytes once escaped (each 0x10 doubled).
size_t EscapedSize(const uint8_t* bytes, size_t length);

// Collects host bytes into frames; tracks escaping so that 10 10 03 is data, not the end.
class HostFrameCollector {
 public:
  enum class Result : uint8_t { kNeedMore, kFrame, kOverflow };
  Result Push(uint8_t byte);
  // The frame just completed: unescaped body and checksum (end marker removed).
  const uint8_t* Body() const { return body_; }
  size_t BodySize() const { return size_; }
  void Reset();

 private:
  uint8_t body_[kFrameCapacity + 2];  // room for the pair that may cross the limit
  size_t size_ = 0;
  size_t raw_ = 0;  // escaped bytes taken for the current frame
  bool afterEscape_ = false;
  bool complete_ = false;
};

}  // namespace zel::sim
