// Events on Windows: event objects, named in the session or unnamed, waited for with
// WaitForSingleObject and WaitForMultipleObjects, which give exactly the semantics of the
// portable interface (the lowest signalled index wins, only that event is reset).

#include "platform/event.h"

#include <utility>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

constexpr int kMaxWaitAny = 4;

}  // namespace

Event::~Event() { Close(); }

Event::Event(Event&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

Event Event::CreateNamed(const char* name, bool manualReset, bool initialState) {
  Event e;
  if (!win32::ValidObjectName(name)) return e;
  // An existing event is opened as it is: its reset mode and state stay the creator's.
  e.impl_ = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, name);
  return e;
}

Event Event::CreateLocal(bool manualReset, bool initialState) {
  Event e;
  e.impl_ = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
  return e;
}

bool Event::Set() { return impl_ != nullptr && SetEvent(static_cast<HANDLE>(impl_)) != 0; }

bool Event::Reset() { return impl_ != nullptr && ResetEvent(static_cast<HANDLE>(impl_)) != 0; }

WaitResult Event::Wait(uint32_t timeoutMs) {
  if (impl_ == nullptr) return WaitResult::kFailed;
  switch (WaitForSingleObject(static_cast<HANDLE>(impl_), timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

void Event::Close() {
  HANDLE h = static_cast<HANDLE>(std::exchange(impl_, nullptr));
  if (h != nullptr) CloseHandle(h);
}

int Event::WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs) {
  return WaitAny(events.begin(), static_cast<int>(events.size()), timeoutMs);
}

int Event::WaitAny(Event* const* events, int count, uint32_t timeoutMs) {
  if (events == nullptr || count < 1 || count > kMaxWaitAny) return -2;
  HANDLE handles[kMaxWaitAny];
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || !events[i]->IsOpen()) return -2;
    handles[i] = static_cast<HANDLE>(events[i]->impl_);
  }
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, timeoutMs);
  if (r < WAIT_OBJECT_0 + static_cast<DWORD>(count)) return static_cast<int>(r - WAIT_OBJECT_0);
  return r == WAIT_TIMEOUT ? -1 : -2;
}

}  // namespace zel::platform
