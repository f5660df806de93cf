// One-shot timers on Windows, driven by the multimedia timer. The system runs multimedia
// timer callbacks on one thread of the process, one at a time; but it caps the number of
// pending timers (Wine at 16), reuses ids at once, and promises no order between timers due
// in the same millisecond. So the process keeps its own table of pending timers and one
// multimedia timer (timeSetEvent, one-shot) armed for the earliest of them; its callback runs
// every timer that is due, in order of due time and then of arming, and arms the next one.
// The timers' resolution is that of the multimedia timer (timeBeginPeriod).

#include "platform/timer.h"

#include <algorithm>
#include <mutex>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

constexpr uint32_t kSlots = 1024;

struct PendingTimer {
  int64_t due = 0;        // performance-counter ticks
  uint64_t sequence = 0;  // arming order, for equal due times
  uint32_t id = 0;        // 0: the slot is free
  TimerProc proc = nullptr;
  uintptr_t user = 0;
};

class TimerTable {
 public:
  static TimerTable& Instance() {
    // Never destroyed: a timer may fire while the process exits.
    static TimerTable* table = new TimerTable;
    return *table;
  }

  uint32_t Arm(uint32_t delayMs, TimerProc proc, uintptr_t user) {
    std::lock_guard lock(mutex_);
    PendingTimer* slot = FreeSlotLocked();
    if (slot == nullptr) return 0;
    uint32_t id = NextIdLocked();
    *slot = PendingTimer{Now() + TicksOf(delayMs), ++sequence_, id, proc, user};
    ++pending_;
    // Inside the callback the chain is re-armed when the due timers have run.
    if (!running_ && (systemTimer_ == 0 || slot->due < systemDue_)) {
      if (!ArmSystemTimerLocked(slot->due)) {
        *slot = PendingTimer{};
        --pending_;
        return 0;
      }
    }
    return id;
  }

  bool Kill(uint32_t timerId) {
    if (timerId == 0) return false;
    std::lock_guard lock(mutex_);
    for (PendingTimer& t : slots_) {
      if (t.id == timerId) {
        // The multimedia timer stays armed: it finds nothing due and re-arms for the next.
        t = PendingTimer{};
        --pending_;
        return true;
      }
    }
    return false;
  }

 private:
  TimerTable() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticksPerMs_ = std::max<int64_t>(frequency.QuadPart / 1000, 1);
  }

  static int64_t Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
  }

  int64_t TicksOf(uint32_t ms) const { return static_cast<int64_t>(ms) * ticksPerMs_; }

  PendingTimer* FreeSlotLocked() {
    if (pending_ == kSlots) return nullptr;
    for (PendingTimer& t : slots_) {
      if (t.id == 0) return &t;
    }
    return nullptr;
  }

  // Ids count up and wrap skipping 0; an id still pending is skipped.
  uint32_t NextIdLocked() {
    for (;;) {
      uint32_t id = ++lastId_;
      if (id == 0) continue;
      if (std::none_of(std::begin(slots_), std::end(slots_),
                       [id](const PendingTimer& t) { return t.id == id; })) {
        return id;
      }
    }
  }

  PendingTimer* EarliestLocked() {
    PendingTimer* earliest = nullptr;
    if (pending_ == 0) return nullptr;
    for (PendingTimer& t : slots_) {
      if (t.id == 0) continue;
      if (earliest == nullptr || t.due < earliest->due ||
          (t.due == earliest->due && t.sequence < earliest->sequence)) {
        earliest = &t;
      }
    }
    return earliest;
  }

  // Replaces the armed multimedia timer by one for `due`; a stale one that still fires is
  // recognised by its generation and ignored. (Not TIME_KILL_SYNCHRONOUS: that kill waits for
  // a running callback, which may be waiting for our lock.)
  bool ArmSystemTimerLocked(int64_t due) {
    if (systemTimer_ != 0) timeKillEvent(systemTimer_);
    int64_t left = due - Now();
    uint32_t delayMs =
        left <= 0 ? 1 : static_cast<uint32_t>((left + ticksPerMs_ - 1) / ticksPerMs_);
    ++generation_;
    // The multimedia timer refuses a delay of 0; 1 ms is the shortest it takes.
    systemTimer_ = timeSetEvent(std::max<uint32_t>(delayMs, 1), 0, &TimerTable::Fired, generation_,
                                TIME_ONESHOT | TIME_CALLBACK_FUNCTION);
    systemDue_ = due;
    return systemTimer_ != 0;
  }

  static void CALLBACK Fired(UINT, UINT, DWORD_PTR generation, DWORD_PTR, DWORD_PTR) {
    TimerTable& table = Instance();
    std::unique_lock lock(table.mutex_);
    if (generation != table.generation_) return;  // replaced by a timer for an earlier time
    table.systemTimer_ = 0;
    table.running_ = true;
    while (PendingTimer* next = table.EarliestLocked()) {
      if (next->due > Now()) {
        table.ArmSystemTimerLocked(next->due);
        break;
      }
      PendingTimer fired = *next;
      *next = PendingTimer{};
      --table.pending_;
      // Without the lock, so that the callback may arm and kill timers.
      lock.unlock();
      fired.proc(fired.id, fired.user);
      lock.lock();
    }
    table.running_ = false;
  }

  std::mutex mutex_;
  PendingTimer slots_[kSlots];
  uint32_t pending_ = 0;
  uint64_t sequence_ = 0;
  uint32_t lastId_ = 0;
  int64_t ticksPerMs_ = 1;
  UINT systemTimer_ = 0;  // the armed multimedia timer, 0 when none
  int64_t systemDue_ = 0;
  DWORD_PTR generation_ = 0;
  bool running_ = false;  // Fired is running the due timers
};

}  // namespace

uint32_t Timers::SetOneShot(uint32_t delayMs, TimerProc proc, uintptr_t user) {
  if (proc == nullptr) return 0;
  return TimerTable::Instance().Arm(delayMs, proc, user);
}

bool Timers::Kill(uint32_t timerId) { return TimerTable::Instance().Kill(timerId); }

uint32_t Timers::MinPeriod() {
  TIMECAPS caps{};
  if (timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR) return 0;
  return caps.wPeriodMin;
}

bool Timers::BeginPeriod(uint32_t periodMs) { return timeBeginPeriod(periodMs) == TIMERR_NOERROR; }

bool Timers::EndPeriod(uint32_t periodMs) { return timeEndPeriod(periodMs) == TIMERR_NOERROR; }

}  // namespace zel::platform
