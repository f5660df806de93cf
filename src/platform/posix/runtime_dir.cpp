// Runtime directory rules. The checks run on the opened descriptor (fstat), never on the
// path, so that the directory cannot be swapped between the check and its use: every named
// object is then opened relative to this descriptor.

#include "platform/posix/runtime_dir.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/posix/posix.h"

namespace zel::platform::posix {
namespace {

constexpr const char* kDefaultRoot = "/dev/shm";

uint32_t Fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The user's own runtime directory (XDG_RUNTIME_DIR, as the session manager makes it): a
// directory of ours that nobody else may enter or write. Else the shared /dev/shm, where any
// user may take a name before us.
std::string Root() {
  const char* forTests = std::getenv("ZEL_RUNTIME_ROOT");
  if (forTests != nullptr && *forTests != '\0') return forTests;
  const char* session = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (session != nullptr && session[0] == '/' && stat(session, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 0777) == 0700) {
    return session;
  }
  return kDefaultRoot;
}

bool Acceptable(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

std::string RuntimeDirectoryPath() {
  std::string prefix = PrefixDirectory();
  if (prefix.empty()) return {};
  std::string path = Root();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  char leaf[64];
  std::snprintf(leaf, sizeof leaf, "/zel-%u-%08x/", static_cast<unsigned>(geteuid()),
                static_cast<unsigned>(Fnv1a(prefix)));
  return path + leaf;
}

int OpenRuntimeDirectory(const std::string& pathWithSlash) {
  // A trailing '/' would make open() follow a symlink in spite of O_NOFOLLOW.
  std::string path = pathWithSlash;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return -1;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(RetryOnEintr([&] { return open(path.c_str(), kFlags); }));
  if (!fd.Valid()) {
    if (errno != ENOENT) return -1;  // ELOOP or ENOTDIR: a symlink or not a directory
    bool created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return -1;
    fd.Reset(RetryOnEintr([&] { return open(path.c_str(), kFlags); }));
    if (!fd.Valid()) return -1;
    // mkdir applies the umask; the creator sets the exact mode (on the descriptor).
    if (created) {
      struct stat st {};
      if (fstat(fd.Get(), &st) != 0 || st.st_uid != geteuid()) return -1;
      if (fchmod(fd.Get(), 0700) != 0) return -1;
    }
  }
  if (!Acceptable(fd.Get())) return -1;
  return fd.Release();
}

int OpenRuntimeDirectory() { return OpenRuntimeDirectory(RuntimeDirectoryPath()); }

}  // namespace zel::platform::posix
