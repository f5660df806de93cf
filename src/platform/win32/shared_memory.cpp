// Named shared memory on Windows: file mappings on the paging file, which the system removes
// when the last handle is closed, also when its holders died.
//
// Create-or-open and open run under one named mutex of the session ("ZEL_ObjectLock"), so that
// a creator's initialisation is finished before any other process sees the object.
//
// Callers see exactly the size the creator asked for: see Trailer below.

#include "platform/shared_memory.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

using win32::UniqueHandle;

constexpr const char* kObjectLockName = "ZEL_ObjectLock";

// Serialises create-or-open across processes. The handle stays open for the life of the
// process; a holder that died leaves the mutex abandoned, which still hands it over.
class ObjectLock {
 public:
  ObjectLock() {
    static std::mutex opening;
    static HANDLE mutex = nullptr;
    {
      std::lock_guard guard(opening);
      if (mutex == nullptr) mutex = CreateMutexA(nullptr, FALSE, kObjectLockName);
      mutex_ = mutex;
    }
    if (mutex_ != nullptr) {
      DWORD r = WaitForSingleObject(mutex_, INFINITE);
      held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
  }
  ~ObjectLock() {
    if (held_) ReleaseMutex(mutex_);
  }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;
  bool Held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// The system rounds a mapping up to whole pages and tells openers only that, but the size
// is part of the contract (a queue's ring capacity follows from it). So every mapping is made
// of whole pages with a trailer in its last 16 bytes that holds the size the creator asked
// for; the view that callers see starts at the mapping's start.
struct Trailer {
  uint32_t magic;
  uint32_t size;
  uint32_t reserved[2];
};
static_assert(sizeof(Trailer) == 16);
constexpr uint32_t kTrailerMagic = 0x4D4C455A;  // "ZELM"

uint32_t PageSize() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize != 0 ? info.dwPageSize : 4096;
}

// The whole mapping for `size` bytes: whole pages with room for the trailer; 0 when too big.
uint32_t MappingLength(uint32_t size) {
  const uint64_t page = PageSize();
  uint64_t length = (uint64_t{size} + sizeof(Trailer) + page - 1) / page * page;
  return length > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(length);
}

// The creator's size, from the trailer at the end of the view; 0 when the view holds none
// (a mapping that this backend did not make is not ours to use).
uint32_t CreatorSize(void* view) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(view, &region, sizeof region) == 0 || region.RegionSize < sizeof(Trailer))
    return 0;
  Trailer trailer;
  std::memcpy(&trailer, static_cast<const char*>(view) + region.RegionSize - sizeof(Trailer),
              sizeof trailer);
  if (trailer.magic != kTrailerMagic || trailer.size == 0 ||
      trailer.size > region.RegionSize - sizeof(Trailer)) {
    return 0;
  }
  return trailer.size;
}

}  // namespace

SharedMemory SharedMemory::CreateOrOpen(const char* name, uint32_t size, InitProc init,
                                        void* user) {
  SharedMemory m;
  if (size == 0 || !win32::ValidObjectName(name)) return m;
  ObjectLock lock;
  if (!lock.Held()) return m;
  uint32_t length = MappingLength(size);
  if (length == 0) return m;
  UniqueHandle mapping(
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, length, name));
  // Read at once: only the creating call may see anything but ERROR_ALREADY_EXISTS here.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (!mapping.Valid()) return m;
  void* view = MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) return m;
  if (!existed) {
    Trailer trailer{kTrailerMagic, size, {0, 0}};
    std::memcpy(static_cast<char*>(view) + length - sizeof(Trailer), &trailer, sizeof trailer);
    if (init != nullptr) init(view, size, user);
  }
  uint32_t mappedSize = existed ? CreatorSize(view) : size;
  if (mappedSize == 0) {
    UnmapViewOfFile(view);
    return m;
  }
  m.view_ = view;
  m.size_ = mappedSize;
  m.alreadyExisted_ = existed;
  m.handle_ = reinterpret_cast<intptr_t>(mapping.Release());
  return m;
}

SharedMemory SharedMemory::OpenExisting(const char* name) {
  SharedMemory m;
  if (!win32::ValidObjectName(name)) return m;
  ObjectLock lock;
  if (!lock.Held()) return m;
  UniqueHandle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name));
  if (!mapping.Valid()) return m;
  void* view = MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) return m;
  uint32_t mappedSize = CreatorSize(view);
  if (mappedSize == 0) {
    UnmapViewOfFile(view);
    return m;
  }
  m.view_ = view;
  m.size_ = mappedSize;
  m.alreadyExisted_ = true;
  m.handle_ = reinterpret_cast<intptr_t>(mapping.Release());
  return m;
}

bool SharedMemory::Exists(const char* name) {
  if (!win32::ValidObjectName(name)) return false;
  UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, name));
  return mapping.Valid();
}

void SharedMemory::Close() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  view_ = nullptr;
  size_ = 0;
  alreadyExisted_ = false;
  handle_ = -1;
}

// Named mappings go with their last handle, also that of a process that died.
void RemoveLeftoverObjects() {}

}  // namespace zel::platform
