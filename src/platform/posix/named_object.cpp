// Named objects as files of the runtime directory. Every step that looks at or changes the
// set of files runs under the directory lock, so an opener never sees a file that another
// process is still creating, and a file found with no holder can be removed safely.

#include "platform/posix/named_object.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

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

size_t PayloadOffset(ObjectKind kind) { return kind == ObjectKind::kSharedMemory ? 4096 : 64; }

bool OwnRegularFile(int fd, struct stat* st) {
  return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid();
}

// Exclusive lock of the runtime directory for the length of one call, on a descriptor of
// its own.
// The last process to leave removes the directory with its lock file; whoever was waiting
// for that lock then holds it on a file and a directory that are gone, which Held() reports
// as not held (Removed() true): the caller opens the directory anew.
class DirectoryLock {
 public:
  // `wait` false: not held (Held() false) when another process holds the lock now.
  explicit DirectoryLock(int dirFd, bool wait = true) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(RetryOnEintr([&] { return openat(dirFd, kLockFileName, kFlags, 0600); }));
    struct stat st {};
    if (!fd.Valid() || !OwnRegularFile(fd.Get(), &st)) {
      // A directory being removed takes no new files.
      removed_ = !fd.Valid() && errno == ENOENT;
      return;
    }
    const int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
    if (RetryOnEintr([&] { return flock(fd.Get(), operation); }) != 0) return;
    struct stat dir {};
    if (fstat(fd.Get(), &st) != 0 || fstat(dirFd, &dir) != 0) return;
    if (st.st_nlink == 0 || dir.st_nlink == 0) {
      removed_ = true;
      return;
    }
    fd_ = std::move(fd);
  }
  bool Held() const { return fd_.Valid(); }
  bool Removed() const { return removed_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  bool removed_ = false;
};

constexpr int kDirectoryAttempts = 8;
constexpr time_t kSiblingQuietSeconds = 30;

// Opens the runtime directory `path` and locks it, opening it anew while it is being
// removed under us. False when it cannot be had.
bool OpenLockedDirectory(const std::string& path, UniqueFd* dir,
                         std::unique_ptr<DirectoryLock>* lock) {
  for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
    dir->Reset(OpenRuntimeDirectory(path));
    if (!dir->Valid()) return false;
    auto held = std::make_unique<DirectoryLock>(dir->Get());
    if (held->Held()) {
      *lock = std::move(held);
      return true;
    }
    if (!held->Removed()) return false;
  }
  return false;
}

// Under the directory lock: true when the directory holds nothing but its lock file.
bool OnlyLockFileLeft(int dirFd) {
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return false;
  DIR* list = fdopendir(listFd);
  if (list == nullptr) {
    close(listFd);
    return false;
  }
  rewinddir(list);
  bool empty = true;
  while (const dirent* entry = readdir(list)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strcmp(name, kLockFileName) == 0) {
      continue;
    }
    empty = false;
    break;
  }
  closedir(list);
  return empty;
}

// Under the directory lock: removes the directory when nothing but its lock file is left in
// it. Nothing of the prefix then stays behind in the object store.
void RemoveWhenEmpty(int dirFd, const std::string& path) {
  if (!OnlyLockFileLeft(dirFd)) return;
  unlinkat(dirFd, kLockFileName, 0);
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  rmdir(bare.c_str());
}

enum class Probe { kAbsent, kLive, kFailed };

// Under the directory lock: opens `name` and tells whether a live object is there. A live
// file comes back in `fd` holding a shared lock; a stale one (no holder) is removed.
Probe ProbeObject(int dirFd, const char* name, UniqueFd* fd) {
  fd->Reset(RetryOnEintr([&] { return openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd->Valid()) return errno == ENOENT ? Probe::kAbsent : Probe::kFailed;
  struct stat st {};
  if (!OwnRegularFile(fd->Get(), &st)) return Probe::kFailed;
  if (flock(fd->Get(), LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: its holders are gone. Creators run under the directory lock, which
    // we hold, so nobody is about to take it either.
    unlinkat(dirFd, name, 0);
    fd->Reset();
    return Probe::kAbsent;
  }
  if (errno != EWOULDBLOCK) return Probe::kFailed;
  if (flock(fd->Get(), LOCK_SH | LOCK_NB) != 0) return Probe::kFailed;
  return Probe::kLive;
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
  if (kind != ObjectKind::kSharedMemory && h.payloadSize != payloadSize) return false;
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

// Under the directory lock: removes every object file whose holders are all gone (killed
// processes leave their files behind; nobody may ever open those names again).
void SweepStaleObjects(int dirFd) {
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* list = fdopendir(listFd);
  if (list == nullptr) {
    close(listFd);
    return;
  }
  rewinddir(list);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(list)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(list);
  for (const std::string& name : names) {
    UniqueFd fd;
    ProbeObject(dirFd, name.c_str(), &fd);  // a stale file is removed, others stay
  }
}

// The other runtime directories of this user beside `directory`: the prefixes whose
// processes were all killed are never entered again by anyone else.
void SweepSiblings(const std::string& directory) {
  std::string bare = directory;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  const size_t slash = bare.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string root = bare.substr(0, slash);
  const std::string own = bare.substr(slash + 1);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "zel-%u-", static_cast<unsigned>(geteuid()));
  DIR* list = opendir(root.c_str());
  if (list == nullptr) return;
  std::vector<std::string> siblings;
  while (const dirent* entry = readdir(list)) {
    if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0 && own != entry->d_name) {
      siblings.emplace_back(root + "/" + entry->d_name + "/");
    }
  }
  closedir(list);
  for (const std::string& path : siblings) {
    UniqueFd dir(RetryOnEintr(
        [&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st {};
    if (!dir.Valid() || fstat(dir.Get(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700) {
      continue;
    }
    // A directory that changed a moment ago may be one whose first process is just setting
    // it up: leftovers are older than that.
    if (time(nullptr) - st.st_mtime < kSiblingQuietSeconds) continue;
    // Never waited for: a process of that prefix holds it, so the prefix lives; and that
    // process may be stopped for as long as anyone likes, which must not hold up our start.
    DirectoryLock lock(dir.Get(), false);
    if (!lock.Held()) continue;
    SweepStaleObjects(dir.Get());
    RemoveWhenEmpty(dir.Get(), path);
  }
}

// Once per process and runtime directory, at its first use: what killed processes left.
// Takes one directory lock at a time (two processes of two prefixes each sweeping the
// other's directory while holding their own lock would wait for each other for ever).
void SweepOnce(const std::string& directory) {
  static std::mutex sweptLock;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> guard(sweptLock);
    if (!swept.insert(directory).second) return;
  }
  {
    UniqueFd dir;
    std::unique_ptr<DirectoryLock> lock;
    if (OpenLockedDirectory(directory, &dir, &lock)) SweepStaleObjects(dir.Get());
  }
  SweepSiblings(directory);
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
  if (mode == OpenMode::kCreateOrOpen && payloadSize == 0) return false;
  std::string directory = RuntimeDirectoryPath();
  SweepOnce(directory);
  UniqueFd dir;
  std::unique_ptr<DirectoryLock> lock;
  if (!OpenLockedDirectory(directory, &dir, &lock)) return false;

  NamedObject obj;
  UniqueFd fd;
  switch (ProbeObject(dir.Get(), name, &fd)) {
    case Probe::kFailed:
      return false;
    case Probe::kLive:
      if (!MapLive(fd.Get(), kind, payloadSize, &obj)) return false;
      break;
    case Probe::kAbsent:
      if (mode == OpenMode::kOpenExisting) return false;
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
  UniqueFd dir;
  std::unique_ptr<DirectoryLock> lock;
  if (OpenLockedDirectory(obj->directory, &dir, &lock)) {
    // An exclusive lock succeeds only when no other handle holds the file: we were the
    // last, so the object goes away as on Windows. (A failed conversion drops our shared
    // lock, which no longer matters: we are closing.)
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat mine {
      }, named{};
      if (fstat(fd.Get(), &mine) == 0 &&
          fstatat(dir.Get(), obj->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        unlinkat(dir.Get(), obj->name.c_str(), 0);
        fd.Reset();
        RemoveWhenEmpty(dir.Get(), obj->directory);
      }
    }
    fd.Reset();  // release our lock before the directory lock
  }
  *obj = NamedObject{};
}

void RemoveDirectoryWhenEmpty(const std::string& directory) {
  UniqueFd dir;
  std::unique_ptr<DirectoryLock> lock;
  if (OpenLockedDirectory(directory, &dir, &lock)) RemoveWhenEmpty(dir.Get(), directory);
}

void RemoveLeftovers(const std::string& directory) {
  std::string bare = directory;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st {};
  if (bare.empty() || lstat(bare.c_str(), &st) != 0) return;  // nothing to remove
  UniqueFd dir;
  std::unique_ptr<DirectoryLock> lock;
  if (!OpenLockedDirectory(directory, &dir, &lock)) return;
  SweepStaleObjects(dir.Get());
  RemoveWhenEmpty(dir.Get(), directory);
}

bool NamedObjectExists(const char* name, ObjectKind kind) {
  if (!ValidObjectName(name)) return false;
  const std::string directory = RuntimeDirectoryPath();
  UniqueFd dir;
  std::unique_ptr<DirectoryLock> lock;
  if (!OpenLockedDirectory(directory, &dir, &lock)) return false;
  UniqueFd fd;
  const Probe probe = ProbeObject(dir.Get(), name, &fd);
  // A look that found only a stale file removed it: the directory may now be empty.
  if (probe == Probe::kAbsent) RemoveWhenEmpty(dir.Get(), directory);
  if (probe != Probe::kLive) return false;
  ObjectHeader h{};
  return ReadHeader(fd.Get(), &h) && h.magic == kMagic && h.kind == static_cast<uint32_t>(kind);
}

}  // namespace zel::platform::posix
