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
    CountPlain(0x10);
    if (byte != 0x10) CountPlain(byte);
    return Result::kNeedMore;
  }
  if (byte == 0x10) {
    afterEscape = true;
  } else {
    CountPlain(byte);
  }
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

void FrameCollector::CountPlain(uint8_t byte) {
  if (plainSize < 3) head[plainSize] = byte;
  ++plainSize;
}

bool FrameCollector::AwaitsAnnouncedBytes() const {
  if (complete || plainSize < 3 || head[0] != kRecordBatch) return false;
  const int32_t total = head[1] | head[2] << 8;
  return plainSize < 3 + total + 1;
}

void FrameCollector::Reset() {
  size = 0;
  plainSize = 0;
  afterEscape = false;
  complete = false;
}

}  // namespace zel
