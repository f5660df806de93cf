#pragma once
// Named mutex shared across processes, created not owned. Recursive for its owning thread
// is not promised; callers never lock twice.

#include <cstdint>

namespace zel::platform {

enum class LockResult {
  kAcquired,   // the caller holds the mutex
  kAbandoned,  // the previous owner died holding it; it was made consistent and the caller holds it
  kFailed,     // the caller does not hold the mutex (closed object or system failure)
};

class NamedMutex {
 public:
  NamedMutex() = default;
  // Creates or opens the mutex `name`; closed (IsOpen() false) on failure.
  explicit NamedMutex(const char* name);
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool IsOpen() const { return impl_ != nullptr; }
  // Waits without time-out.
  LockResult Lock();
  void Unlock();
  // Closing a handle while holding the mutex leaves it held until the holding thread ends;
  // the next locker then hears Abandoned.
  void Close();

 private:
  void* impl_ = nullptr;  // backend state
};

// Holds a NamedMutex for a scope. Owns() is true for Acquired and Abandoned.
class ScopedLock {
 public:
  explicit ScopedLock(NamedMutex& m) : mutex_(m), result_(m.Lock()) {}
  ~ScopedLock() {
    if (Owns()) mutex_.Unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  bool Owns() const { return result_ != LockResult::kFailed; }
  LockResult Result() const { return result_; }

 private:
  NamedMutex& mutex_;
  LockResult result_;
};

}  // namespace zel::platform
