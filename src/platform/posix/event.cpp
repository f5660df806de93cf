// Events on Linux: a state word and a sequence word (the futex) in shared memory (named) or
// in process memory (local). Set raises the state, bumps the sequence and wakes every waiter
// of the sequence word; a waiter reads the sequence, tests the state and sleeps only while
// the sequence is unchanged, so no Set is lost between its test and its sleep.
//
// Rules learnt the hard way, kept here:
// - Always the non-private futex operations, local events included: a named event's word
//   lives in a shared file mapping, and mixing private and shared operations loses wake-ups.
// - Wake all, never one: a WaitAny waiter may take another event and leave this one set.
// - Sleep at most kSliceMs at a time on a named event, so that a process that died in the
//   middle of Set (state raised, nobody woken) cannot leave a waiter asleep forever. A wait on
//   local events only sleeps until woken: their setters die with the waiter, and an idle
//   thread that woke every slice would cost every idle process a few wake-ups a second.
// - No process-shared condition variables: a waiter killed inside pthread_cond_wait makes
//   later signals get lost.

#include "platform/event.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/posix/event_testing.h"
#include "platform/posix/named_object.h"
#include "platform/posix/posix.h"

namespace zel::platform {
namespace {

constexpr uint32_t kSliceMs = 100;
constexpr uint32_t kPollMs = 1;
constexpr int kMaxWaitAny = 4;

// futex_waitv (Linux 5.16): Debian 12's headers lack the size flag's current name.
constexpr long kSysFutexWaitv = 449;
constexpr uint32_t kFutex2SizeU32 = 0x02;
struct FutexWaitv {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};

// Layout of an event in shared memory (named) or process memory (local).
struct EventWords {
  std::atomic<uint32_t> state;     // 1 signalled, 0 not
  std::atomic<uint32_t> sequence;  // futex word, bumped by every Set
  std::atomic<uint32_t> waiters;   // threads inside a wait; lets Set skip the wake call
  uint32_t manualReset;            // fixed by the creator
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(EventWords) == 16);

struct EventImpl {
  EventWords* words = nullptr;
  posix::NamedObject object;  // unused (fd -1) for a local event
  bool named = false;
};

std::atomic<int> waitvState{0};  // 0 unknown / available, 1 missing (ENOSYS)
std::atomic<bool> forcePolling{false};

EventImpl* ImplOf(void* p) { return static_cast<EventImpl*>(p); }

uint32_t* Word(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, Word(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint64_t NowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct timespec ToTimespec(uint64_t ns) {
  return {static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

constexpr uint64_t kNoLimitNs = UINT64_MAX;

// Sleeps while `*word` is `expected`, at most `ns` (kNoLimitNs: until woken).
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint64_t ns) {
  struct timespec rel = ToTimespec(ns);
  // EAGAIN (changed), EINTR and ETIMEDOUT all send the caller back to its checks.
  syscall(SYS_futex, Word(word), FUTEX_WAIT, expected, ns == kNoLimitNs ? nullptr : &rel, nullptr,
          0);
}

// Takes the signal: an auto-reset event is reset by the one waiter that takes it.
bool TryTake(EventWords* w) {
  if (w->state.load() != 1) return false;
  if (w->manualReset) return true;
  uint32_t expected = 1;
  return w->state.compare_exchange_strong(expected, 0);
}

// End of a wait, kept in nanoseconds so that a time-out never ends early by rounding.
class Deadline {
 public:
  explicit Deadline(uint32_t timeoutMs)
      : infinite_(timeoutMs == kInfinite), end_(NowNs() + uint64_t{timeoutMs} * 1000000u) {}
  bool Over() const { return !infinite_ && NowNs() >= end_; }
  // Length of the next sleep: at most `capMs` (kInfinite: no cap) and never past the end;
  // kNoLimitNs for an infinite wait without a cap.
  uint64_t SliceNs(uint32_t capMs) const {
    uint64_t cap = capMs == kInfinite ? kNoLimitNs : uint64_t{capMs} * 1000000u;
    if (infinite_) return cap;
    uint64_t now = NowNs();
    uint64_t left = now >= end_ ? 0 : end_ - now;
    return left < cap ? left : cap;
  }

 private:
  bool infinite_;
  uint64_t end_;
};

// True when WaitAny may wait on these: 1 to 4 events, all open.
bool Waitable(Event* const* events, int count) {
  if (events == nullptr || count < 1 || count > kMaxWaitAny) return false;
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || !events[i]->IsOpen()) return false;
  }
  return true;
}

bool InitEvent(void* payload, uint32_t, void* user) {
  auto* w = static_cast<EventWords*>(payload);
  auto* init = static_cast<const uint32_t*>(user);  // {manualReset, initialState}
  w->manualReset = init[0];
  w->state.store(init[1]);
  return true;
}

}  // namespace

namespace posix {
void ForceWaitAnyPolling(bool on) { forcePolling.store(on); }
}  // namespace posix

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
  auto* impl = new (std::nothrow) EventImpl;
  if (impl == nullptr) return e;
  uint32_t init[2] = {manualReset ? 1u : 0u, initialState ? 1u : 0u};
  if (!posix::OpenNamedObject(name, posix::ObjectKind::kEvent, sizeof(EventWords),
                              posix::OpenMode::kCreateOrOpen, &InitEvent, init, &impl->object)) {
    delete impl;
    return e;
  }
  impl->words = static_cast<EventWords*>(impl->object.payload);
  impl->named = true;
  e.impl_ = impl;
  return e;
}

Event Event::CreateLocal(bool manualReset, bool initialState) {
  Event e;
  auto* impl = new (std::nothrow) EventImpl;
  if (impl == nullptr) return e;
  impl->words = new (std::nothrow) EventWords{};
  if (impl->words == nullptr) {
    delete impl;
    return e;
  }
  impl->words->manualReset = manualReset ? 1 : 0;
  impl->words->state.store(initialState ? 1 : 0);
  e.impl_ = impl;
  return e;
}

bool Event::Set() {
  EventImpl* impl = ImplOf(impl_);
  if (impl == nullptr) return false;
  EventWords* w = impl->words;
  w->state.store(1);
  w->sequence.fetch_add(1);
  // Sequentially consistent: a waiter counted itself before it read the sequence, so when
  // no waiter is counted here, any later waiter will see the raised state.
  if (w->waiters.load() != 0) FutexWakeAll(&w->sequence);
  return true;
}

bool Event::Reset() {
  EventImpl* impl = ImplOf(impl_);
  if (impl == nullptr) return false;
  impl->words->state.store(0);
  return true;
}

WaitResult Event::Wait(uint32_t timeoutMs) {
  EventImpl* impl = ImplOf(impl_);
  if (impl == nullptr) return WaitResult::kFailed;
  EventWords* w = impl->words;
  if (TryTake(w)) return WaitResult::kSignalled;
  if (timeoutMs == 0) return WaitResult::kTimedOut;
  Deadline deadline(timeoutMs);
  w->waiters.fetch_add(1);
  const uint32_t start = w->sequence.load();
  WaitResult result = WaitResult::kTimedOut;
  for (;;) {
    uint32_t seen = w->sequence.load();
    // A manual-reset event releases everyone who waited when it was set, even when it was
    // reset again before they ran.
    if (TryTake(w) || (w->manualReset && seen != start)) {
      result = WaitResult::kSignalled;
      break;
    }
    if (deadline.Over()) break;
    FutexWait(&w->sequence, seen, deadline.SliceNs(impl->named ? kSliceMs : kInfinite));
  }
  w->waiters.fetch_sub(1);
  return result;
}

void Event::Close() {
  EventImpl* impl = ImplOf(std::exchange(impl_, nullptr));
  if (impl == nullptr) return;
  if (impl->named) {
    posix::CloseNamedObject(&impl->object);
  } else {
    delete impl->words;
  }
  delete impl;
}

int Event::WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs) {
  return WaitAny(events.begin(), static_cast<int>(events.size()), timeoutMs);
}

int Event::WaitAny(Event* const* events, int count, uint32_t timeoutMs) {
  if (!Waitable(events, count)) return -2;
  EventWords* w[kMaxWaitAny];
  bool anyNamed = false;
  for (int i = 0; i < count; ++i) {
    w[i] = ImplOf(events[i]->impl_)->words;
    anyNamed = anyNamed || ImplOf(events[i]->impl_)->named;
  }
  // The lowest index wins when several are signalled, as WaitForMultipleObjects does.
  for (int i = 0; i < count; ++i) {
    if (TryTake(w[i])) return i;
  }
  if (timeoutMs == 0) return -1;

  Deadline deadline(timeoutMs);
  uint32_t start[kMaxWaitAny];
  uint32_t seen[kMaxWaitAny];
  FutexWaitv waitv[kMaxWaitAny];
  for (int i = 0; i < count; ++i) w[i]->waiters.fetch_add(1);
  for (int i = 0; i < count; ++i) start[i] = w[i]->sequence.load();
  int result = -1;
  for (;;) {
    for (int i = 0; i < count; ++i) seen[i] = w[i]->sequence.load();
    for (int i = 0; i < count && result < 0; ++i) {
      if (TryTake(w[i]) || (w[i]->manualReset && seen[i] != start[i])) result = i;
    }
    if (result >= 0 || deadline.Over()) break;
    if (waitvState.load() == 0 && !forcePolling.load()) {
      for (int i = 0; i < count; ++i) {
        waitv[i] = FutexWaitv{seen[i], reinterpret_cast<uintptr_t>(Word(&w[i]->sequence)),
                              kFutex2SizeU32, 0};
      }
      const uint64_t slice = deadline.SliceNs(anyNamed ? kSliceMs : kInfinite);
      struct timespec until = ToTimespec(slice == kNoLimitNs ? 0 : NowNs() + slice);
      long rc = syscall(kSysFutexWaitv, waitv, count, 0, slice == kNoLimitNs ? nullptr : &until,
                        CLOCK_MONOTONIC);
      if (rc < 0 && errno == ENOSYS) waitvState.store(1);
    } else {
      // No futex_waitv: short polling.
      struct timespec pause = ToTimespec(deadline.SliceNs(kPollMs));
      nanosleep(&pause, nullptr);
    }
  }
  for (int i = 0; i < count; ++i) w[i]->waiters.fetch_sub(1);
  return result;
}

}  // namespace zel::platform
