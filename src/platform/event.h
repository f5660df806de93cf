#pragma once
// Events in the Windows sense: named (shared across processes) or local to the process;
// auto-reset (a Set releases one waiter, or the next Wait, and the event is then
// non-signalled again; several Sets before a Wait count once) or manual-reset (stays
// signalled until Reset, releasing every waiter).

#include <cstdint>
#include <initializer_list>

namespace zel::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { kSignalled, kTimedOut, kFailed };

class Event {
 public:
  Event() = default;
  ~Event();
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Creates or opens the named event. When it already exists its reset mode and state are
  // the creator's. Closed on failure.
  static Event CreateNamed(const char* name, bool manualReset = false, bool initialState = false);
  // An unnamed event of this process.
  static Event CreateLocal(bool manualReset = false, bool initialState = false);

  bool IsOpen() const { return impl_ != nullptr; }
  bool Set();
  bool Reset();
  // Waits up to `timeoutMs` (kInfinite: no time-out).
  WaitResult Wait(uint32_t timeoutMs);
  void Close();

  // Waits for the first of up to 4 events (named and local mixed). Answers the index of the
  // event that released the caller (an auto-reset event is thereby reset), -1 on time-out,
  // -2 on failure (a closed event, or more than 4).
  static int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs);
  static int WaitAny(Event* const* events, int count, uint32_t timeoutMs);

 private:
  void* impl_ = nullptr;  // backend state
};

}  // namespace zel::platform
