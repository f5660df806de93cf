// Named shared memory on Windows: file mappings on the paging file, which the system removes
// when the last handle is closed, also when its holders died.
//
// Create-or-open and open run under one named mutex of the session ("ZEL_ObjectLock"), so that
// a creator's initialisation is finished before any other process sees the object.

#include "platform/shared_memory.h"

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

// The size of a mapping as its creator made it, from the section's basic information; the
// view's region size (whole pages) where the query is not available. Every byte up to the
// region's end is mapped, so even the fallback never leads a caller outside the view.
struct SectionBasicInformation {
  void* baseAddress;
  ULONG allocationAttributes;
  LARGE_INTEGER maximumSize;
};
using NtQuerySectionProc = LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);

uint32_t MappingSize(HANDLE mapping, void* view) {
  static const auto query = reinterpret_cast<NtQuerySectionProc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
  SectionBasicInformation info{};
  if (query != nullptr && query(mapping, 0, &info, sizeof info, nullptr) >= 0 &&
      info.maximumSize.QuadPart > 0 && info.maximumSize.QuadPart <= 0xFFFFFFFF) {
    return static_cast<uint32_t>(info.maximumSize.QuadPart);
  }
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(view, &region, sizeof region) == 0) return 0;
  return region.RegionSize > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(region.RegionSize);
}

}  // namespace

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      alreadyExisted_(std::exchange(other.alreadyExisted_, false)),
      handle_(std::exchange(other.handle_, -1)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Close();
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    alreadyExisted_ = std::exchange(other.alreadyExisted_, false);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SharedMemory SharedMemory::CreateOrOpen(const char* name, uint32_t size) {
  return CreateOrOpen(name, size, nullptr, nullptr);
}

SharedMemory SharedMemory::CreateOrOpen(const char* name, uint32_t size, InitProc init,
                                        void* user) {
  SharedMemory m;
  if (size == 0 || !win32::ValidObjectName(name)) return m;
  ObjectLock lock;
  if (!lock.Held()) return m;
  UniqueHandle mapping(
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name));
  // Read at once: only the creating call may see anything but ERROR_ALREADY_EXISTS here.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (!mapping.Valid()) return m;
  void* view = MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) return m;
  uint32_t mappedSize = existed ? MappingSize(mapping.Get(), view) : size;
  if (mappedSize == 0) {
    UnmapViewOfFile(view);
    return m;
  }
  if (!existed && init != nullptr) init(view, size, user);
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
  uint32_t mappedSize = MappingSize(mapping.Get(), view);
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

}  // namespace zel::platform
