#pragma once
// Millisecond clock of the system (wraps at 2^32, like the multimedia timer's time) and sleep.

#include <cstdint>

namespace zel::platform {

// Milliseconds since an arbitrary start, monotonic, wrapping at 2^32.
uint32_t TickCount();
void SleepMs(uint32_t ms);

}  // namespace zel::platform
