// Named mutex on Linux: a robust, process-shared pthread mutex in the payload of a named
// object. A holder that dies leaves the mutex to the kernel's robust-list handling, and the
// next locker hears EOWNERDEAD, which we answer as Abandoned after making it consistent.

#include "platform/named_mutex.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/posix/named_object.h"
#include "platform/posix/posix.h"

namespace zel::platform {
namespace {

struct MutexImpl {
  posix::NamedObject object;
  pthread_mutex_t* mutex = nullptr;
};

// True when a thread of this process holds the mutex. glibc keeps the owner's thread id in
// the mutex; a thread of ours has an entry under /proc/self/task. Asked only when a handle
// closes, so the lock and unlock paths carry no bookkeeping of their own.
bool HeldByThisProcess(const pthread_mutex_t* mutex) {
  int owner = __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED);
  if (owner <= 0) return false;
  char path[48];
  snprintf(path, sizeof path, "/proc/self/task/%d", owner);
  struct stat st {};
  return stat(path, &st) == 0;
}

bool InitMutex(void* payload, uint32_t, void*) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(static_cast<pthread_mutex_t*>(payload), &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

MutexImpl* ImplOf(void* p) { return static_cast<MutexImpl*>(p); }

}  // namespace

NamedMutex::NamedMutex(const char* name) {
  auto* impl = new (std::nothrow) MutexImpl;
  if (impl == nullptr) return;
  if (!posix::OpenNamedObject(name, posix::ObjectKind::kMutex, sizeof(pthread_mutex_t),
                              posix::OpenMode::kCreateOrOpen, &InitMutex, nullptr, &impl->object)) {
    delete impl;
    return;
  }
  impl->mutex = static_cast<pthread_mutex_t*>(impl->object.payload);
  impl_ = impl;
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
  MutexImpl* impl = ImplOf(impl_);
  if (impl == nullptr) return LockResult::kFailed;
  int rc = pthread_mutex_lock(impl->mutex);
  if (rc == 0) return LockResult::kAcquired;
  if (rc == EOWNERDEAD) {
    // The protected data may be half-changed; the caller hears Abandoned and decides.
    if (pthread_mutex_consistent(impl->mutex) != 0) {
      pthread_mutex_unlock(impl->mutex);
      return LockResult::kFailed;
    }
    return LockResult::kAbandoned;
  }
  return LockResult::kFailed;  // ENOTRECOVERABLE or a broken object
}

void NamedMutex::Unlock() {
  MutexImpl* impl = ImplOf(impl_);
  if (impl == nullptr) return;
  pthread_mutex_unlock(impl->mutex);
}

void NamedMutex::Close() {
  MutexImpl* impl = ImplOf(std::exchange(impl_, nullptr));
  if (impl == nullptr) return;
  if (HeldByThisProcess(impl->mutex)) {
    // Still held: the owning thread's robust list points into the mapping, and unmapping
    // would stop the kernel from ever reporting the mutex abandoned. Keep the mapping and the
    // handle until the process ends; the mutex is then abandoned, as on Windows.
    return;
  }
  posix::CloseNamedObject(&impl->object);
  delete impl;
}

}  // namespace zel::platform
