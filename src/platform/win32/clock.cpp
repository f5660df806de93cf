// Millisecond clock from the multimedia timer's time, which counts from system start and wraps
// at 2^32, as the system's time stamps expect.

#include "platform/clock.h"

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

int64_t PerformanceNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

int64_t PerformanceFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

}  // namespace

uint32_t TickCount() { return timeGetTime(); }

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    Sleep(0);
    return;
  }
  // Sleep counts in scheduler ticks and may end a fraction of a tick early; the loop makes
  // the whole time pass on the performance counter.
  static const int64_t frequency = PerformanceFrequency();
  const int64_t end = PerformanceNow() + frequency * ms / 1000;
  for (DWORD slice = ms;;) {
    Sleep(slice);
    int64_t left = end - PerformanceNow();
    if (left <= 0) return;
    slice = static_cast<DWORD>((left * 1000 + frequency - 1) / frequency);
  }
}

}  // namespace zel::platform
