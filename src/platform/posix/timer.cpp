// One-shot timers for Linux: one timer thread per process, started at the first SetOneShot,
// asleep in a read of a timerfd that always holds the earliest due time of a min-heap.
// Callbacks run on that thread one at a time, outside the lock, so that they may arm and kill
// timers. Arming from another thread reprograms the timerfd and leaves the timer thread
// asleep: a condition variable would wake it only for it to go back to sleep until the new
// due time, two context switches for every timer armed from elsewhere (the server's kicks,
// armed on the port's thread whenever the adapter answers).

#include "platform/timer.h"

#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zel::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct PendingTimer {
  Clock::time_point due;
  uint64_t sequence;  // arming order: equal due times run in the order they were armed
  uint32_t id;
  TimerProc proc;
  uintptr_t user;
};

// std::push_heap builds a max-heap; "greater" puts the earliest due time on top.
bool Later(const PendingTimer& a, const PendingTimer& b) {
  if (a.due != b.due) return a.due > b.due;
  return a.sequence > b.sequence;
}

class TimerQueue {
 public:
  static TimerQueue& Instance() {
    // Never destroyed: the thread may still be waiting while the process exits, and a
    // joinable std::thread or a destroyed mutex at exit would abort or crash.
    static TimerQueue* queue = new TimerQueue;
    return *queue;
  }

  uint32_t Arm(uint32_t delayMs, TimerProc proc, uintptr_t user) {
    if (proc == nullptr) return 0;
    std::unique_lock lock(mutex_);
    if (!StartThreadLocked()) return 0;
    uint32_t id = NextIdLocked();
    // The heap keeps its capacity, so arming in steady state does not allocate.
    try {
      heap_.push_back(
          {Clock::now() + std::chrono::milliseconds(delayMs), ++sequence_, id, proc, user});
    } catch (...) {
      return 0;
    }
    std::push_heap(heap_.begin(), heap_.end(), Later);
    if (heap_.front().id == id) ProgramLocked();
    return id;
  }

  bool Kill(uint32_t id) {
    if (id == 0) return false;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(heap_.begin(), heap_.end(),
                           [id](const PendingTimer& t) { return t.id == id; });
    if (it == heap_.end()) return false;
    *it = heap_.back();
    heap_.pop_back();
    // Few timers are ever pending at once; rebuilding is cheaper than tracking positions.
    std::make_heap(heap_.begin(), heap_.end(), Later);
    // The timerfd may stay set for the killed timer: that wake-up finds nothing due and sets
    // it anew. Most kills are followed at once by an arm (the server's tick, renewed).
    return true;
  }

 private:
  TimerQueue() { heap_.reserve(64); }

  // Sets the timerfd to the earliest due time, or disarms it when nothing is pending.
  void ProgramLocked() {
    const Clock::time_point due = heap_.empty() ? Clock::time_point::max() : heap_.front().due;
    if (due == programmed_) return;
    programmed_ = due;
    itimerspec when{};
    if (!heap_.empty()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          heap_.front().due.time_since_epoch())
                          .count();
      // steady_clock is CLOCK_MONOTONIC; a due time of 0 would disarm the timer instead.
      const long long at = ns > 0 ? ns : 1;
      when.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
      when.it_value.tv_nsec = static_cast<long>(at % 1000000000);
    }
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  bool StartThreadLocked() {
    if (started_) return true;
    if (fd_ < 0) fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd_ < 0) return false;
    try {
      std::thread(&TimerQueue::Run, this).detach();
    } catch (...) {
      return false;
    }
    started_ = true;
    return true;
  }

  // Ids count up and wrap skipping 0; an id still pending is skipped, so an id is reused
  // only after 2^32 - 1 further timers.
  uint32_t NextIdLocked() {
    for (;;) {
      uint32_t id = ++lastId_;
      if (id == 0) continue;
      bool pending = std::any_of(heap_.begin(), heap_.end(),
                                 [id](const PendingTimer& t) { return t.id == id; });
      if (!pending) return id;
    }
  }

  void Run() {
    // Wake-ups within the requested millisecond, so that 1 ms kicks stay 1 ms.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
      // Ends with an expiry or EINTR; either way the heap says what is due.
      uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t n = read(fd_, &expirations, sizeof expirations);
      std::unique_lock lock(mutex_);
      // An expiry disarms the timerfd.
      programmed_ = Clock::time_point::max();
      // Every timer that is due runs; the timerfd is then set to the next one. A wake-up
      // for a timer killed meanwhile finds nothing due and only sets the timerfd again.
      while (!heap_.empty() && heap_.front().due <= Clock::now()) {
        std::pop_heap(heap_.begin(), heap_.end(), Later);
        PendingTimer fired = heap_.back();
        heap_.pop_back();
        lock.unlock();
        fired.proc(fired.id, fired.user);
        lock.lock();
      }
      ProgramLocked();
    }
  }

  std::mutex mutex_;
  int fd_ = -1;  // the timerfd; never closed, as the thread lives as long as the process
  Clock::time_point programmed_ = Clock::time_point::max();  // what fd_ is set to
  std::vector<PendingTimer> heap_;
  uint64_t sequence_ = 0;
  uint32_t lastId_ = 0;
  bool started_ = false;
};

}  // namespace

uint32_t Timers::SetOneShot(uint32_t delayMs, TimerProc proc, uintptr_t user) {
  return TimerQueue::Instance().Arm(delayMs, proc, user);
}

bool Timers::Kill(uint32_t timerId) { return TimerQueue::Instance().Kill(timerId); }

// The timer thread sleeps to the nanosecond; there is no coarser device period to report.
uint32_t Timers::MinPeriod() { return 1; }

bool Timers::BeginPeriod(uint32_t periodMs) { return periodMs != 0; }

bool Timers::EndPeriod(uint32_t periodMs) { return periodMs != 0; }

}  // namespace zel::platform
