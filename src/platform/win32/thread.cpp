// Threads on Windows: _beginthreadex (which sets up the C runtime for the thread) and
// SetThreadPriority. The state is shared by the owner and the running thread and freed by
// whichever lets go of it last, so an owner destroyed by its own thread's body is safe too.

#include "platform/thread.h"

#include <process.h>

#include <atomic>
#include <new>
#include <utility>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

struct ThreadState {
  HANDLE handle = nullptr;
  DWORD threadId = 0;
  std::function<void()> body;
  std::atomic<int> references{2};  // the owner and the thread
};

void Unreference(ThreadState* state) {
  if (state->references.fetch_sub(1) == 1) {
    if (state->handle != nullptr) CloseHandle(state->handle);
    delete state;
  }
}

int WindowsPriority(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kIdle:
      return THREAD_PRIORITY_IDLE;
    case ThreadPriority::kBelowNormal:
      return THREAD_PRIORITY_BELOW_NORMAL;
    case ThreadPriority::kNormal:
      return THREAD_PRIORITY_NORMAL;
    case ThreadPriority::kAboveNormal:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case ThreadPriority::kHighest:
      return THREAD_PRIORITY_HIGHEST;
    case ThreadPriority::kTimeCritical:
      return THREAD_PRIORITY_TIME_CRITICAL;
  }
  return THREAD_PRIORITY_NORMAL;
}

unsigned __stdcall Trampoline(void* arg) {
  auto* state = static_cast<ThreadState*>(arg);
  state->body();
  Unreference(state);
  return 0;
}

}  // namespace

Thread::~Thread() {
  auto* state = static_cast<ThreadState*>(impl_);
  if (state == nullptr) return;
  // Destroyed by its own body, the thread cannot wait for itself: it just lets go.
  if (state->threadId != GetCurrentThreadId()) WaitForSingleObject(state->handle, INFINITE);
  impl_ = nullptr;
  Unreference(state);
}

bool Thread::Start(std::function<void()> body, ThreadPriority priority) {
  if (impl_ != nullptr || !body) return false;
  auto* state = new (std::nothrow) ThreadState;
  if (state == nullptr) return false;
  state->body = std::move(body);
  unsigned threadId = 0;
  // Created suspended, so that the priority applies from the first instruction and the
  // handle is stored before the body can run.
  uintptr_t h = _beginthreadex(nullptr, 0, &Trampoline, state, CREATE_SUSPENDED, &threadId);
  if (h == 0) {
    delete state;
    return false;
  }
  state->handle = reinterpret_cast<HANDLE>(h);
  state->threadId = threadId;
  SetThreadPriority(state->handle, WindowsPriority(priority));  // best effort
  impl_ = state;
  ResumeThread(state->handle);
  return true;
}

bool Thread::Join(uint32_t timeoutMs) {
  auto* state = static_cast<ThreadState*>(impl_);
  if (state == nullptr) return true;
  if (state->threadId == GetCurrentThreadId()) return false;
  if (WaitForSingleObject(state->handle, timeoutMs) != WAIT_OBJECT_0) return false;
  impl_ = nullptr;
  Unreference(state);
  return true;
}

}  // namespace zel::platform
