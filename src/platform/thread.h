#pragma once
// Threads with a priority hint and a join with time-out.

#include <cstdint>
#include <functional>

namespace zel::platform {

enum class ThreadPriority { Idle, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

class Thread {
 public:
  Thread() = default;
  // Joins a thread that is still running (without time-out).
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread; false when the thread could not be created. The
  // priority is a hint: backends apply what the system allows.
  bool Start(std::function<void()> body, ThreadPriority priority = ThreadPriority::Normal);
  // Waits up to `timeoutMs` for the thread to end; true when it ended (or none was started).
  bool Join(uint32_t timeoutMs);
  bool Started() const { return impl_ != nullptr; }

 private:
  void* impl_ = nullptr;  // backend state
};

}  // namespace zel::platform
