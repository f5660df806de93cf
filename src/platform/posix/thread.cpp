// Threads for POSIX on pthreads. A priority hint becomes a per-thread nice value relative to
// the process's own; raising it needs a privilege that ordinary users lack, and then the
// thread simply runs at the process's priority.

#include "platform/thread.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "platform/posix/posix.h"

namespace zel::platform {
namespace {

struct ThreadState {
  pthread_t handle{};
  std::function<void()> body;
  ThreadPriority priority = ThreadPriority::kNormal;
  // Set when the body has returned; a join with time-out waits for it on the monotonic
  // clock, then joins the thread, which by then is only leaving the trampoline.
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
};

int NiceDelta(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kIdle:
      return 19;
    case ThreadPriority::kBelowNormal:
      return 2;
    case ThreadPriority::kNormal:
      return 0;
    case ThreadPriority::kAboveNormal:
      return -2;
    case ThreadPriority::kHighest:
      return -5;
    case ThreadPriority::kTimeCritical:
      return -10;
  }
  return 0;
}

void* Trampoline(void* arg) {
  auto* state = static_cast<ThreadState*>(arg);
  if (int delta = NiceDelta(state->priority); delta != 0) {
    // On Linux the nice value belongs to the thread: who = 0 is the calling thread, and
    // the new thread started with its creator's value.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) setpriority(PRIO_PROCESS, 0, std::clamp(base + delta, -20, 19));
  }
  state->body();
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  // The joiner deletes the state only after pthread_join, that is after this returned.
  state->ended.notify_all();
  return nullptr;
}

}  // namespace

Thread::~Thread() {
  if (impl_ == nullptr) return;
  auto* state = static_cast<ThreadState*>(impl_);
  if (pthread_equal(state->handle, pthread_self())) {
    // Destroyed by its own body: it cannot join itself, and its state is still in use.
    pthread_detach(state->handle);
    impl_ = nullptr;
    return;
  }
  pthread_join(state->handle, nullptr);
  delete state;
  impl_ = nullptr;
}

bool Thread::Start(std::function<void()> body, ThreadPriority priority) {
  if (impl_ != nullptr || !body) return false;
  auto* state = new (std::nothrow) ThreadState;
  if (state == nullptr) return false;
  state->body = std::move(body);
  state->priority = priority;
  if (pthread_create(&state->handle, nullptr, &Trampoline, state) != 0) {
    delete state;
    return false;
  }
  impl_ = state;
  return true;
}

bool Thread::Join(uint32_t timeoutMs) {
  if (impl_ == nullptr) return true;
  auto* state = static_cast<ThreadState*>(impl_);
  if (pthread_equal(state->handle, pthread_self())) return false;
  if (timeoutMs != 0xFFFFFFFFu) {
    std::unique_lock lock(state->mutex);
    if (!state->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [state] { return state->finished; })) {
      return false;
    }
  }
  int rc = pthread_join(state->handle, nullptr);
  if (rc != 0) return false;
  delete state;
  impl_ = nullptr;
  return true;
}

}  // namespace zel::platform
