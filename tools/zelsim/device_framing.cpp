/*
 * A frame is the body, then a checksum, with every 0x10 doubled, then 10 03. BuildFrameWith adds
 * the escapes, and HostFrameCollector removes them one byte at a time. A completed frame stays
 * readable until the next Push starts another.
 */
#include "zelsim/device_framing.h"

namespace zel::sim {

uint8_t Checksum(const uint8_t* bytes, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  // Example: body 02 sums to 2, so the checksum is 0x100 - 2 = FE.
  return static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
}

size_t EscapedSize(const uint8_t* bytes, size_t length) {
  size_t size = length;
  for (size_t i = 0; i < length; ++i) size += bytes[i] == 0x10 ? 1 : 0;
  return size;
}

size_t BuildFrame(const uint8_t* body, size_t length, uint8_t* out, size_t capacity) {
  return BuildFrameWith(body, length, Checksum(body, length), out, capacity);
}

size_t BuildFrameWith(const uint8_t* body, size_t length, uint8_t checksum, uint8_t* out,
                      size_t capacity) {
  size_t size = 0;
  // The extra pass with i == length emits the checksum, which is escaped too.
  for (size_t i = 0; i <= length; ++i) {
    const uint8_t byte = i < length ? body[i] : checksum;
    // Two bytes are always kept free for the end marker, so once the loop finishes the marker
    // fits.
    if (size + (byte == 0x10 ? 2 : 1) + 2 > capacity) return 0;
    out[size++] = byte;
    if (byte == 0x10) out[size++] = 0x10;
  }
  out[size++] = 0x10;
  out[size++] = 0x03;
  return size;
}

HostFrameCollector::Result HostFrameCollector::Push(uint8_t byte) {
  // After kFrame or kOverflow, the next byte starts a new frame.
  if (complete_) Reset();
  ++raw_;
  if (afterEscape_) {
    afterEscape_ = false;
    if (byte == 0x03) {
      complete_ = true;
      return Result::kFrame;
    }
    body_[size_++] = 0x10;  // 10 10 is one data byte 0x10
    // A lone 0x10 followed by data: both are kept, as the host's frame layer does.
    if (byte != 0x10) body_[size_++] = byte;
  } else if (byte == 0x10) {
    afterEscape_ = true;
  } else {
    body_[size_++] = byte;
  }
  // One push can add two body bytes, which is why body_ has two spare bytes beyond the limit.
  if (size_ >= kFrameCapacity || raw_ >= kFrameCapacity) {
    complete_ = true;
    return Result::kOverflow;
  }
  return Result::kNeedMore;
}

void HostFrameCollector::Reset() {
  size_ = 0;
  raw_ = 0;
  afterEscape_ = false;
  complete_ = false;
}

}  // namespace zel::sim
