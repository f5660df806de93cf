// Named objects as files of the runtime directory. Every step that looks at or changes the
// set of files runs under the directory lock, so an opener never sees a file that another
// process is still creating, and a file found with no holder can be removed safely.

#include "platform/posix/named_object.h"

#include <cstring>
#include <new>

#include "platform/posix/posix.h"
#include "platform/posix/runtime_dir.h"

namespace zel::platform::posix {
namespace {

constexpr uint32_t kMagic = 0x4F4C455A;  // "ZELO"
constexpr size_t kHeaderSize = 16;
constexpr const char* kLockFileName = ".lock";

struct ObjectHeader {
  uint32_t magic;
  uint32_t kind;
  uint32_t payloadSize;
  uint32_t reserved;
};
static_assert(sizeof(ObjectHeader) == kHeaderSize);

size_t PayloadOffset(ObjectKind kind) { return kind == ObjectKind::SharedMemory ? 4096 : 64; }

bool OwnRegularFile(int fd, struct stat* st) {
  return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid();
}

// Exclusive lock of the runtime directory for the length of one call, on a descriptor of
// its own.
class DirectoryLock {
 public:
  explicit DirectoryLock(int dirFd) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(RetryOnEintr([&] { return openat(dirFd, kLockFileName, kFlags, 0600); }));
    struct stat st {};
    if (!fd.Valid() || !OwnRegularFile(fd.Get(), &st)) return;
    if (RetryOnEintr([&] { return flock(fd.Get(), LOCK_EX); }) != 0) return;
    fd_ = std::move(fd);
  }
  bool Held() const { return fd_.Valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

enum class Probe { Absent, Live, Failed };

// Under the directory lock: opens `name` and tells whether a live object is there. A live
// file comes back in `fd` holding a shared lock; a stale one (no holder) is removed.
Probe ProbeObject(int dirFd, const char* name, UniqueFd* fd) {
  fd->Reset(RetryOnEintr([&] { return openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd->Valid()) return errno == ENOENT ? Probe::Absent : Probe::Failed;
  struct stat st {};
  if (!OwnRegularFile(fd->Get(), &st)) return Probe::Failed;
  if (flock(fd->Get(), LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: its holders are gone. Creators run under the directory lock, which
    // we hold, so nobody is about to take it either.
    unlinkat(dirFd, name, 0);
    fd->Reset();
    return Probe::Absent;
  }
  if (errno != EWOULDBLOCK) return Probe::Failed;
  if (flock(fd->Get(), LOCK_SH | LOCK_NB) != 0) return Probe::Failed;
  return Probe::Live;
}

bool ReadHeader(int fd, ObjectHeader* h) {
  return RetryOnEintr([&] { return pread(fd, h, sizeof *h, 0); }) ==
         static_cast<ssize_t>(sizeof *h);
}

bool MapLive(int fd, ObjectKind kind, uint32_t payloadSize, NamedObject* obj) {
  ObjectHeader h{};
  struct stat st {};
  if (!ReadHeader(fd, &h) || fstat(fd, &st) != 0) return false;
  if (h.magic != kMagic || h.kind != static_cast<uint32_t>(kind) || h.payloadSize == 0) {
    return false;
  }
  if (kind != ObjectKind::SharedMemory && h.payloadSize != payloadSize) return false;
  size_t length = PayloadOffset(kind) + h.payloadSize;
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) != length) return false;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return false;
  obj->base = base;
  obj->mapLength = length;
  obj->payload = static_cast<char*>(base) + PayloadOffset(kind);
  obj->payloadSize = h.payloadSize;
  obj->alreadyExisted = true;
  return true;
}

// Gives the file its length with every page reserved, as a mapping on the paging file is
// committed at creation: a full tmpfs then refuses the creation instead of faulting (SIGBUS) at
// a later write into a sparse page. A file system without fallocate gets a sparse file.
bool Reserve(int fd, size_t length) {
  if (RetryOnEintr([&] { return fallocate(fd, 0, 0, static_cast<off_t>(length)); }) == 0) {
    return true;
  }
  if (errno != EOPNOTSUPP) return false;
  return RetryOnEintr([&] { return ftruncate(fd, static_cast<off_t>(length)); }) == 0;
}

bool CreateNew(int dirFd, const char* name, ObjectKind kind, uint32_t payloadSize, ObjectInit init,
               void* user, UniqueFd* fd, NamedObject* obj) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd->Reset(RetryOnEintr([&] { return openat(dirFd, name, kFlags, 0600); }));
  if (!fd->Valid()) return false;
  size_t length = PayloadOffset(kind) + payloadSize;
  void* base = MAP_FAILED;
  bool ok = flock(fd->Get(), LOCK_SH | LOCK_NB) == 0 && Reserve(fd->Get(), length);
  if (ok) base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd->Get(), 0);
  ok = ok && base != MAP_FAILED;
  void* payload = ok ? static_cast<char*>(base) + PayloadOffset(kind) : nullptr;
  ok = ok && (init == nullptr || init(payload, payloadSize, user));
  if (!ok) {
    if (base != MAP_FAILED) munmap(base, length);
    unlinkat(dirFd, name, 0);
    fd->Reset();
    return false;
  }
  auto* h = static_cast<ObjectHeader*>(base);
  h->kind = static_cast<uint32_t>(kind);
  h->payloadSize = payloadSize;
  h->reserved = 0;
  h->magic = kMagic;
  obj->base = base;
  obj->mapLength = length;
  obj->payload = payload;
  obj->payloadSize = payloadSize;
  obj->alreadyExisted = false;
  return true;
}

}  // namespace

bool ValidObjectName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t n = strnlen(name, kMaxObjectName + 1);
  return n <= kMaxObjectName && std::memchr(name, '/', n) == nullptr;
}

bool OpenNamedObject(const char* name, ObjectKind kind, uint32_t payloadSize, OpenMode mode,
                     ObjectInit init, void* user, NamedObject* out) {
  if (!ValidObjectName(name) || out == nullptr) return false;
  if (mode == OpenMode::CreateOrOpen && payloadSize == 0) return false;
  std::string directory = RuntimeDirectoryPath();
  UniqueFd dir(OpenRuntimeDirectory(directory));
  if (!dir.Valid()) return false;
  DirectoryLock lock(dir.Get());
  if (!lock.Held()) return false;

  NamedObject obj;
  UniqueFd fd;
  switch (ProbeObject(dir.Get(), name, &fd)) {
    case Probe::Failed:
      return false;
    case Probe::Live:
      if (!MapLive(fd.Get(), kind, payloadSize, &obj)) return false;
      break;
    case Probe::Absent:
      if (mode == OpenMode::OpenExisting) return false;
      if (!CreateNew(dir.Get(), name, kind, payloadSize, init, user, &fd, &obj)) return false;
      break;
  }
  obj.fd = fd.Release();
  obj.directory = std::move(directory);
  obj.name = name;
  *out = std::move(obj);
  return true;
}

void CloseNamedObject(NamedObject* obj) {
  if (obj == nullptr || obj->fd < 0) return;
  if (obj->base != nullptr) munmap(obj->base, obj->mapLength);
  UniqueFd fd(obj->fd);
  UniqueFd dir(OpenRuntimeDirectory(obj->directory));
  if (dir.Valid()) {
    DirectoryLock lock(dir.Get());
    // An exclusive lock succeeds only when no other handle holds the file: we were the
    // last, so the object goes away as on Windows. (A failed conversion drops our shared
    // lock, which no longer matters: we are closing.)
    if (lock.Held() && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat mine {
      }, named{};
      if (fstat(fd.Get(), &mine) == 0 &&
          fstatat(dir.Get(), obj->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        unlinkat(dir.Get(), obj->name.c_str(), 0);
      }
    }
    fd.Reset();  // release our lock before the directory lock
  }
  *obj = NamedObject{};
}

bool NamedObjectExists(const char* name, ObjectKind kind) {
  if (!ValidObjectName(name)) return false;
  UniqueFd dir(OpenRuntimeDirectory());
  if (!dir.Valid()) return false;
  DirectoryLock lock(dir.Get());
  if (!lock.Held()) return false;
  UniqueFd fd;
  if (ProbeObject(dir.Get(), name, &fd) != Probe::Live) return false;
  ObjectHeader h{};
  return ReadHeader(fd.Get(), &h) && h.magic == kMagic && h.kind == static_cast<uint32_t>(kind);
}

}  // namespace zel::platform::posix
