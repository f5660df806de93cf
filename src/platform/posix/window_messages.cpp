// Window messages for POSIX: registered names in one shared table per prefix, and message
// windows as named queues. A poster keeps the objects of the windows it posts to open in a
// small cache, so that a post costs a lock and a copy, not three opens and their allocations;
// it drops a cached window once the window was destroyed or its owner died.

#include "platform/window_messages.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/posix/posix.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace zel::platform {
namespace {

// ---- Registered message names ----

constexpr const char* kNameTableName = "ZEL_WndMsgNames";
constexpr const char* kNameTableMutexName = "ZEL_WndMsgNamesMTX";
constexpr uint32_t kNameTableMagic = 0x4D4E5A57;  // "WZNM"
constexpr uint32_t kFirstMessageId = 0xC000;
constexpr uint32_t kMaxNames = 1024;
constexpr size_t kMaxNameLength = 255;

// Layout of "ZEL_WndMsgNames":
//   0   u32  magic
//   4   u32  count: names in use, ids kFirstMessageId .. kFirstMessageId + count - 1
//   8   u32  nextWindow: next window handle to try (seeded at random, wraps skipping 0)
//   12  u32  reserved
//   16  char[kMaxNames][256]: the names as first registered, NUL-terminated
struct NameTable {
  uint32_t magic;
  uint32_t count;
  uint32_t nextWindow;
  uint32_t reserved;
  char names[kMaxNames][kMaxNameLength + 1];
};
static_assert(offsetof(NameTable, count) == 4);
static_assert(offsetof(NameTable, nextWindow) == 8);
static_assert(offsetof(NameTable, names) == 16);
static_assert(sizeof(NameTable) == 16 + kMaxNames * 256);

void InitNameTable(void* data, uint32_t, void*) {
  auto* table = static_cast<NameTable*>(data);
  table->magic = kNameTableMagic;
  // Handles of a new table start at a random point, so that a handle that a program still
  // remembers from an earlier table (all its holders gone) is unlikely to name a new window.
  uint32_t seed = (CurrentProcessId() * 2654435761u) ^ (TickCount() * 40503u);
  table->nextWindow = seed == 0 ? 1 : seed;
}

bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// The process's handle on the name table of the current prefix. It stays open for the life
// of the process, so the ids of this process's registrations stay valid; when the prefix
// changes (tests do that), the table of the new prefix is opened instead.
class NameTableAccess {
 public:
  static NameTableAccess& Instance() {
    static NameTableAccess* access = new NameTableAccess;  // never destroyed: used at exit
    // Let go of the table at a normal exit, so that the last process of the prefix takes it
    // away (a later use reopens it).
    static struct CloseAtExit {
      ~CloseAtExit() { access->Close(); }
    } closeAtExit;
    return *access;
  }

  void Close() {
    std::lock_guard local(mutex_);
    memory_.Close();
    lock_ = NamedMutex();
    prefix_.clear();
  }

  // Runs fn(table) under the table's mutex; false when the table cannot be had.
  template <typename Fn>
  bool With(Fn fn) {
    std::lock_guard local(mutex_);
    std::string prefix = PrefixDirectory();
    if (!memory_.IsOpen() || prefix != prefix_) {
      memory_ =
          SharedMemory::CreateOrOpen(kNameTableName, sizeof(NameTable), &InitNameTable, nullptr);
      lock_ = NamedMutex(kNameTableMutexName);
      prefix_ = prefix;
    }
    if (!memory_.IsOpen() || !lock_.IsOpen() || memory_.Size() < sizeof(NameTable)) {
      memory_.Close();
      return false;
    }
    auto* table = static_cast<NameTable*>(memory_.Data());
    if (table->magic != kNameTableMagic) return false;
    ScopedLock held(lock_);
    if (!held.Owns()) return false;
    // A count beyond the table (a writer that died mid-update cannot cause it, but the
    // memory is shared) is cut back to what can be read.
    table->count = std::min(table->count, kMaxNames);
    fn(*table);
    return true;
  }

 private:
  std::mutex mutex_;
  std::string prefix_;
  SharedMemory memory_;
  NamedMutex lock_;
};

// ---- Message windows ----

constexpr uint32_t kWindowMagic = 0x444E575A;  // "ZWND"
constexpr uint32_t kCapacity = MessageWindow::kCapacity;

// Layout of "ZEL_Wnd%08X" (changed only under its mutex "...MTX", except `closed`, which
// posters read before they take the mutex):
//   0   u32  magic, set by the creator before any other process can open the queue
//   4   u32  capacity (kCapacity)
//   8   u32  head: messages taken, counting up and wrapping
//   12  u32  tail: messages put; tail - head is the number waiting
//   16  u32  closed: 1 once the window was destroyed
//   20  u32  ownerPid: the process that reads the window
//   24  u32  reserved[2]
//   32  WindowMessage[kCapacity] ring, message n at index n % kCapacity
struct WindowQueue {
  uint32_t magic;
  uint32_t capacity;
  uint32_t head;
  uint32_t tail;
  uint32_t closed;
  uint32_t ownerPid;
  uint32_t reserved[2];
  WindowMessage ring[kCapacity];
};
static_assert(sizeof(WindowMessage) == 12);
static_assert(offsetof(WindowQueue, head) == 8);
static_assert(offsetof(WindowQueue, tail) == 12);
static_assert(offsetof(WindowQueue, closed) == 16);
static_assert(offsetof(WindowQueue, ownerPid) == 20);
static_assert(offsetof(WindowQueue, ring) == 32);
static_assert(sizeof(WindowQueue) == 32 + 12 * kCapacity);

void InitWindowQueue(void* data, uint32_t, void* user) {
  auto* queue = static_cast<WindowQueue*>(data);
  queue->capacity = kCapacity;
  queue->ownerPid = *static_cast<uint32_t*>(user);
  queue->magic = kWindowMagic;
}

struct WindowNames {
  char queue[16];  // "ZEL_Wnd" + 8 hex digits
  char mutex[20];
  char event[20];
  explicit WindowNames(WindowHandle h) {
    std::snprintf(queue, sizeof queue, "ZEL_Wnd%08X", h);
    std::snprintf(mutex, sizeof mutex, "ZEL_Wnd%08XMTX", h);
    std::snprintf(event, sizeof event, "ZEL_Wnd%08XEVT", h);
  }
};

bool IsClosed(WindowQueue* queue) {
  return std::atomic_ref<uint32_t>(queue->closed).load(std::memory_order_acquire) != 0;
}

// Under the queue's mutex: the number of messages waiting. An inconsistent header (more than
// the ring holds) is treated as empty and reset, never read out of range.
uint32_t Waiting(WindowQueue* queue) {
  uint32_t count = queue->tail - queue->head;
  if (count > kCapacity) {
    queue->head = queue->tail;
    return 0;
  }
  return count;
}

struct WindowImpl {
  SharedMemory memory;
  NamedMutex mutex;
  Event event;
  WindowQueue* queue = nullptr;
};

// A window that this process posts to.
struct PostTarget {
  WindowHandle handle = 0;
  SharedMemory memory;
  NamedMutex mutex;
  Event event;
  WindowQueue* queue = nullptr;
  uint32_t ownerPid = 0;
  int ownerFd = -1;  // pidfd of the owner: readable once it has ended
  uint64_t lastUse = 0;

  void Reset() {
    if (ownerFd >= 0) close(ownerFd);
    ownerFd = -1;
    handle = 0;
    queue = nullptr;
    event.Close();
    mutex.Close();
    memory.Close();
  }

  bool OwnerAlive() const {
    if (ownerFd >= 0) {
      pollfd p{ownerFd, POLLIN, 0};
      return poll(&p, 1, 0) == 0;
    }
    return kill(static_cast<pid_t>(ownerPid), 0) == 0 || errno == EPERM;
  }
};

class PostCache {
 public:
  static PostCache& Instance() {
    static PostCache* cache = new PostCache;  // never destroyed: posts may come at exit
    // The windows we post to stay alive while we hold them: let go at a normal exit.
    static struct CloseAtExit {
      ~CloseAtExit() { cache->CloseAll(); }
    } closeAtExit;
    return *cache;
  }

  void CloseAll() {
    std::lock_guard local(mutex_);
    for (PostTarget& t : targets_) t.Reset();
  }

  bool Post(WindowHandle window, const WindowMessage& message) {
    std::lock_guard local(mutex_);
    PostTarget* target = Find(window);
    if (target != nullptr && (IsClosed(target->queue) || !target->OwnerAlive())) {
      // Let go of the dead window: perhaps ours was the last handle keeping it.
      target->Reset();
      target = nullptr;
    }
    if (target == nullptr) target = Open(window);
    if (target == nullptr) return false;
    target->lastUse = ++useClock_;

    WindowQueue* queue = target->queue;
    {
      ScopedLock held(target->mutex);
      if (!held.Owns()) return false;
      if (IsClosed(queue)) {
        target->Reset();
        return false;
      }
      if (Waiting(queue) >= kCapacity) return false;
      queue->ring[queue->tail % kCapacity] = message;
      ++queue->tail;
    }
    target->event.Set();
    return true;
  }

 private:
  static constexpr int kTargets = 16;  // one per client a server serves

  PostTarget* Find(WindowHandle window) {
    for (PostTarget& t : targets_) {
      if (t.handle == window && t.queue != nullptr) return &t;
    }
    return nullptr;
  }

  PostTarget* Open(WindowHandle window) {
    WindowNames names(window);
    SharedMemory memory = SharedMemory::OpenExisting(names.queue);
    if (!memory.IsOpen() || memory.Size() < sizeof(WindowQueue)) return nullptr;
    auto* queue = static_cast<WindowQueue*>(memory.Data());
    if (queue->magic != kWindowMagic || queue->capacity != kCapacity || IsClosed(queue))
      return nullptr;
    uint32_t ownerPid = queue->ownerPid;
    int ownerFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(ownerPid), 0));
    if (ownerFd < 0 && errno == ESRCH) return nullptr;  // the owner is gone
    PostTarget* slot = &*std::min_element(
        std::begin(targets_), std::end(targets_),
        [](const PostTarget& a, const PostTarget& b) { return a.lastUse < b.lastUse; });
    slot->Reset();
    slot->mutex = NamedMutex(names.mutex);
    slot->event = Event::CreateNamed(names.event);
    if (!slot->mutex.IsOpen() || !slot->event.IsOpen()) {
      if (ownerFd >= 0) close(ownerFd);
      slot->Reset();
      return nullptr;
    }
    slot->memory = std::move(memory);
    slot->queue = queue;
    slot->handle = window;
    slot->ownerPid = ownerPid;
    slot->ownerFd = ownerFd;
    return slot;
  }

  std::mutex mutex_;
  PostTarget targets_[kTargets];
  uint64_t useClock_ = 0;
};

}  // namespace

uint32_t RegisterMessage(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > kMaxNameLength) return 0;
  uint32_t id = 0;
  NameTableAccess::Instance().With([&](NameTable& table) {
    for (uint32_t i = 0; i < table.count; ++i) {
      if (SameName(table.names[i], name)) {
        id = kFirstMessageId + i;
        return;
      }
    }
    if (table.count == kMaxNames) return;
    std::strcpy(table.names[table.count], name);
    id = kFirstMessageId + table.count;
    ++table.count;
  });
  return id;
}

bool PostWindowMessage(WindowHandle window, uint32_t msg, uint32_t wParam, uint32_t lParam) {
  if (window == 0) return false;
  return PostCache::Instance().Post(window, WindowMessage{msg, wParam, lParam});
}

bool SendWindowMessage(WindowHandle window, uint32_t msg, uint32_t wParam, uint32_t lParam) {
  return PostWindowMessage(window, msg, wParam, lParam);
}

MessageWindow::~MessageWindow() { Destroy(); }

bool MessageWindow::Create() {
  if (impl_ != nullptr) return false;
  auto* impl = new (std::nothrow) WindowImpl;
  if (impl == nullptr) return false;
  WindowHandle created = 0;
  uint32_t ownerPid = CurrentProcessId();
  // The table's mutex serialises the choice of handles within the prefix.
  NameTableAccess::Instance().With([&](NameTable& table) {
    for (int attempt = 0; attempt < 64 && created == 0; ++attempt) {
      WindowHandle candidate = table.nextWindow++;
      if (table.nextWindow == 0) table.nextWindow = 1;
      if (candidate == 0) continue;
      WindowNames names(candidate);
      SharedMemory memory =
          SharedMemory::CreateOrOpen(names.queue, sizeof(WindowQueue), &InitWindowQueue, &ownerPid);
      // Taken (a live window, or a destroyed one that a poster still holds), or the name is
      // used by an object of another kind: try the next handle.
      if (!memory.IsOpen() || memory.AlreadyExisted()) continue;
      NamedMutex mutex(names.mutex);
      Event event = Event::CreateNamed(names.event);
      if (!mutex.IsOpen() || !event.IsOpen()) continue;
      event.Reset();  // a Set left over from an earlier window of this handle
      impl->queue = static_cast<WindowQueue*>(memory.Data());
      impl->memory = std::move(memory);
      impl->mutex = std::move(mutex);
      impl->event = std::move(event);
      created = candidate;
    }
  });
  if (created == 0) {
    delete impl;
    return false;
  }
  impl_ = impl;
  handle_ = created;
  return true;
}

bool MessageWindow::Read(WindowMessage& out, uint32_t timeoutMs) {
  auto* impl = static_cast<WindowImpl*>(impl_);
  if (impl == nullptr) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      ScopedLock held(impl->mutex);
      if (!held.Owns()) return false;
      WindowQueue* queue = impl->queue;
      if (Waiting(queue) > 0) {
        out = queue->ring[queue->head % kCapacity];
        ++queue->head;
        return true;
      }
    }
    // A post between the test above and this wait leaves the event set: nothing is missed.
    uint32_t waitMs = kInfinite;
    if (timeoutMs != kInfinite) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      waitMs = static_cast<uint32_t>(left);
    }
    if (impl->event.Wait(waitMs) == WaitResult::kFailed) return false;
  }
}

void MessageWindow::Destroy() {
  auto* impl = static_cast<WindowImpl*>(impl_);
  if (impl == nullptr) return;
  {
    // Under the mutex, so that a poster that holds it finishes first and later ones see it.
    ScopedLock held(impl->mutex);
    std::atomic_ref<uint32_t>(impl->queue->closed).store(1, std::memory_order_release);
  }
  delete impl;
  impl_ = nullptr;
  handle_ = 0;
}

}  // namespace zel::platform
