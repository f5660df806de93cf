#include "server/link/frame_collector.h"

namespace zel {

FrameCollector::Result FrameCollector::Push(uint8_t byte) {
  if (complete) Reset();
  if (size >= kFrameBufferSize) {
    complete = true;
    return Result::kOverflow;
  }
  buffer[size++] = byte;
  if (afterEscape) {
    afterEscape = false;
    if (byte == 0x03) {
      complete = true;
      return Result::kFrame;
    }
    // 10 10 is one data byte 0x10; 10 followed by anything else is a lone 0x10, which the
    // frame layer copies unchanged.
    return Result::kNeedMore;
  }
  if (byte == 0x10) afterEscape = true;
  if (size >= kFrameBufferSize) {
    complete = true;
    return Result::kOverflow;
  }
  return Result::kNeedMore;
}

FrameCollector::Result FrameCollector::Feed(const uint8_t* bytes, int32_t count, int32_t& used) {
  used = 0;
  while (used < count) {
    const Result result = Push(bytes[used++]);
    if (result != Result::kNeedMore) return result;
  }
  return Result::kNeedMore;
}

void FrameCollector::Reset() {
  size = 0;
  afterEscape = false;
  complete = false;
}

}  // namespace zel
