/*
 * Answers 0x100 minus the 8-bit sum of the bytes; a zero sum truncates to 00.
 */
#include "common/frame_checksum.h"

namespace zel {

uint8_t FrameChecksum(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(0x100 - sum);
}

}  // namespace zel
