#pragma once
// The one checksum of the adapter link: the 8-bit sum of the bytes subtracted from 0x100,
// so that the bytes followed by their checksum sum to 0 modulo 256. It is also the J1708
// message checksum.
//   02        -> FE
//   0B 00     -> F5
//   0B 02     -> F3
//   0E FF     -> F3
//   (nothing) -> 00

#include <cstddef>
#include <cstdint>

namespace zel {

// Checksum of `count` bytes at `bytes` (bytes may be null when count is 0).
uint8_t FrameChecksum(const uint8_t* bytes, size_t count);

}  // namespace zel
