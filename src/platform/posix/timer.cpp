// One-shot timers for POSIX: one timer thread per process, started at the first SetOneShot,
// sleeping on a condition variable until the earliest due time of a min-heap. Callbacks run on
// that thread one at a time, outside the lock, so that they may arm and kill timers.

#include "platform/timer.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
    if (heap_.front().id == id) wake_.notify_one();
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
    return true;
  }

 private:
  TimerQueue() { heap_.reserve(64); }

  bool StartThreadLocked() {
    if (started_) return true;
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
    // Wake-ups within the requested millisecond, not the default 50 us slack of a
    // normal thread, so that 1 ms kicks stay 1 ms.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (heap_.empty()) {
        wake_.wait(lock);
        continue;
      }
      Clock::time_point due = heap_.front().due;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;  // the earliest timer may have changed meanwhile
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      PendingTimer fired = heap_.back();
      heap_.pop_back();
      lock.unlock();
      fired.proc(fired.id, fired.user);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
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
