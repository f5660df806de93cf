#pragma once
// Threads with a priority hint and a join with time-out.

#include <cstdint>
#include <functional>

namespace zel::platform {

enum class ThreadPriority { kIdle, kBelowNormal, kNormal, kAboveNormal, kHighest, kTimeCritical };

class Thread {
 public:
  Thread() = default;
  // Joins a thread that is still running (without time-out).
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread; false when the thread could not be created or this object
  // already has one that was not joined. The priority is a hint: backends apply what the
  // system allows.
  bool Start(std::function<void()> body, ThreadPriority priority = ThreadPriority::kNormal);
  // Waits up to `timeoutMs` (0xFFFFFFFF: without time-out) for the thread to end; true when
  // it ended (or none was started), and the object can then start another thread. False on
  // time-out and when called from the thread itself; the thread then keeps running.
  bool Join(uint32_t timeoutMs);
  // True from a successful Start until a successful Join.
  bool Started() const { return impl_ != nullptr; }

 private:
  void* impl_ = nullptr;  // backend state
};

}  // namespace zel::platform
