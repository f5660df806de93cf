#pragma once
// The receiver of the raw frames a Port reads from the adapter: the FrameChannel implements
// it; tests implement it to watch a port on its own.

#include <cstdint>

namespace zel {

class RawFrameSink {
 public:
  virtual ~RawFrameSink() = default;

  // One received frame as it came off the line (escaping and end marker in place), or one of
  // the port's own link-status reports; called on the port's receiving thread. `bytes` is
  // valid only during the call.
  virtual void OnBytes(const uint8_t* bytes, int32_t count) = 0;
};

}  // namespace zel
