#pragma once
// One-shot timers in the manner of the multimedia timer: every callback of the process runs
// on one timer thread, one at a time, in order of due time; a callback may arm and kill timers.

#include <cstdint>

namespace zel::platform {

// Called on the timer thread with the id that SetOneShot returned and the user value.
using TimerProc = void (*)(uint32_t timerId, uintptr_t user);

class Timers {
 public:
  // Arms a timer that calls `proc` once after `delayMs`. Answers a non-zero id, 0 on failure.
  static uint32_t SetOneShot(uint32_t delayMs, TimerProc proc, uintptr_t user = 0);
  // Cancels a pending timer; answers false when it already ran or never existed. A callback
  // that is running at the time is not waited for.
  static bool Kill(uint32_t timerId);
  // Smallest supported period in ms (the device capability); 0 when unknown.
  static uint32_t MinPeriod();
  // Asks for timer resolution `periodMs` / ends that request.
  static bool BeginPeriod(uint32_t periodMs);
  static bool EndPeriod(uint32_t periodMs);
};

}  // namespace zel::platform
