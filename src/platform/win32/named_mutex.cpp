// Named mutex on Windows: a mutex object of the session. The system reports a mutex whose
// owning thread ended without releasing it as WAIT_ABANDONED and hands it to the waiter.

#include "platform/named_mutex.h"

#include <utility>

#include "platform/win32/win32.h"

namespace zel::platform {

NamedMutex::NamedMutex(const char* name) {
  if (!win32::ValidObjectName(name)) return;
  impl_ = CreateMutexA(nullptr, FALSE, name);
}

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

LockResult NamedMutex::Lock() {
  if (impl_ == nullptr) return LockResult::kFailed;
  switch (WaitForSingleObject(static_cast<HANDLE>(impl_), INFINITE)) {
    case WAIT_OBJECT_0:
      return LockResult::kAcquired;
    case WAIT_ABANDONED:
      // The protected data may be half-changed; the caller hears Abandoned and decides.
      return LockResult::kAbandoned;
    default:
      return LockResult::kFailed;
  }
}

void NamedMutex::Unlock() {
  if (impl_ != nullptr) ReleaseMutex(static_cast<HANDLE>(impl_));
}

void NamedMutex::Close() {
  HANDLE h = static_cast<HANDLE>(std::exchange(impl_, nullptr));
  if (h != nullptr) CloseHandle(h);
}

}  // namespace zel::platform
