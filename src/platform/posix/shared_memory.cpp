// Named shared memory on Linux: a named object of the runtime directory (named_object.h)
// whose payload is the view. handle_ holds the backend's NamedObject.

#include "platform/shared_memory.h"

#include <new>
#include <utility>

#include "platform/paths.h"
#include "platform/posix/named_object.h"

namespace zel::platform {
namespace {

using posix::NamedObject;
using posix::ObjectKind;
using posix::OpenMode;

// Carries the caller's init callback and its user pointer through the one user pointer that
// OpenNamedObject passes on to RunInit.
struct InitCall {
  SharedMemory::InitProc init;
  void* user;
};

// Adapts InitProc, which returns nothing, to the bool callback that OpenNamedObject expects, and
// always reports success.
bool RunInit(void* payload, uint32_t size, void* user) {
  auto* call = static_cast<InitCall*>(user);
  call->init(payload, size, call->user);
  return true;
}

// handle_ keeps the heap-allocated NamedObject as an integer, and Close treats -1 as no object.
NamedObject* ObjectOf(intptr_t handle) { return reinterpret_cast<NamedObject*>(handle); }

}  // namespace

SharedMemory SharedMemory::CreateOrOpen(const char* name, uint32_t size, InitProc init,
                                        void* user) {
  SharedMemory m;
  // With nothrow new, a failed allocation returns an empty SharedMemory instead of throwing.
  auto* obj = new (std::nothrow) NamedObject;
  if (obj == nullptr) return m;
  InitCall call{init, user};
  // With no init proc, no callback is passed.
  if (!posix::OpenNamedObject(name, ObjectKind::kSharedMemory, size, OpenMode::kCreateOrOpen,
                              init != nullptr ? &RunInit : nullptr, &call, obj)) {
    // The object passes to m only once the open has succeeded, so here it is freed.
    delete obj;
    return m;
  }
  m.view_ = obj->payload;
  m.size_ = obj->payloadSize;
  m.alreadyExisted_ = obj->alreadyExisted;
  m.handle_ = reinterpret_cast<intptr_t>(obj);
  return m;
}

SharedMemory SharedMemory::OpenExisting(const char* name) {
  SharedMemory m;
  auto* obj = new (std::nothrow) NamedObject;
  if (obj == nullptr) return m;
  if (!posix::OpenNamedObject(name, ObjectKind::kSharedMemory, 0, OpenMode::kOpenExisting, nullptr,
                              nullptr, obj)) {
    delete obj;
    return m;
  }
  m.view_ = obj->payload;
  m.size_ = obj->payloadSize;
  // This open succeeds only for an object that exists already.
  m.alreadyExisted_ = true;
  m.handle_ = reinterpret_cast<intptr_t>(obj);
  return m;
}

bool SharedMemory::Exists(const char* name) {
  return posix::NamedObjectExists(name, ObjectKind::kSharedMemory);
}

// After one Close, handle_ is -1, so a second call only resets the fields.
void SharedMemory::Close() {
  if (handle_ != -1) {
    NamedObject* obj = ObjectOf(handle_);
    posix::CloseNamedObject(obj);
    delete obj;
  }
  view_ = nullptr;
  size_ = 0;
  alreadyExisted_ = false;
  handle_ = -1;
}

void RemoveLeftoverObjects() { posix::RemoveLeftovers(RuntimeDirectoryPath()); }

}  // namespace zel::platform
