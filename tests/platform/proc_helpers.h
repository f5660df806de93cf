#pragma once
// Small helpers for the cross-process tests of the platform layer: marker files in the test's
// prefix directory (children inherit ZEL_PREFIX), and a look at what a child is blocked in.

#include <sys/syscall.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zel::test {

// Path of a marker file inside the current prefix directory.
inline std::string MarkerPath(const std::string& name) {
  const char* prefix = std::getenv("ZEL_PREFIX");
  return std::string(prefix != nullptr ? prefix : "/tmp") + "/" + name;
}

inline void Touch(const std::string& name) { std::ofstream(MarkerPath(name)) << "1"; }

inline bool Exists(const std::string& name) { return std::ifstream(MarkerPath(name)).good(); }

// True when process `pid` is blocked in system call `nr` (first field of /proc/pid/syscall).
inline bool BlockedInSyscall(int pid, long nr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long current = -1;
  return (in >> current) && current == nr;
}

constexpr long kSysFutex = SYS_futex;
constexpr long kSysFutexWaitv = 449;

}  // namespace zel::test
