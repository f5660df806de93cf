#pragma once
// A look at what a process (or one of its threads) is blocked in: the first field of
// /proc/<pid>/syscall is the number of the system call it sleeps in.

#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace zel::test {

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
