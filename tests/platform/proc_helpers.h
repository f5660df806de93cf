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

// True when process `pid` (its thread `tid`, when given) is blocked in system call `nr`: the
// first field of /proc/<pid>/syscall.
inline bool BlockedInSyscall(int pid, long nr, int tid = 0) {
  std::string path = "/proc/" + std::to_string(pid);
  if (tid != 0) path += "/task/" + std::to_string(tid);
  std::ifstream in(path + "/syscall");
  long current = -1;
  return (in >> current) && current == nr;
}

constexpr long kSysFutex = SYS_futex;
constexpr long kSysFutexWaitv = 449;

}  // namespace zel::test
