#pragma once
// extraTickDelay: milliseconds the server's scheduler adds to its regular tick while long
// J1708 frames go out. Process-wide, 0 at start. The ports write it whenever they write a
// J1708 transmit frame (record type 0x30); the scheduler reads it when it arms its tick.

#include <atomic>
#include <cstdint>

namespace zel {

inline std::atomic<uint32_t> extraTickDelay{0};

// The value for a J1708 transmit frame of `length` bytes: length − 100 beyond 100 bytes,
// else 0.   150 -> 50;   90 -> 0
constexpr uint32_t ExtraTickDelayFor(uint32_t length) { return length > 100 ? length - 100 : 0; }

}  // namespace zel
