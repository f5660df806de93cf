// The POSIX backend's answers to the contract tests (see backend.h): waits are futex waits,
// seen in /proc; WaitAny uses futex_waitv or, where the kernel lacks it, short polling.

#include "platform/backend.h"

#include <unistd.h>

#include "platform/posix/event_testing.h"
#include "platform/posix/proc_helpers.h"
#include "support/child_process.h"

namespace zel::test {

int CurrentThreadId() { return static_cast<int>(gettid()); }

bool WaitUntilThreadBlocked(int tid) {
  return WaitUntil([tid] { return BlockedInSyscall(getpid(), kSysFutex, tid); });
}

bool WaitUntilProcessBlocked(int pid) {
  return WaitUntil([pid] {
    return BlockedInSyscall(pid, kSysFutex) || BlockedInSyscall(pid, kSysFutexWaitv);
  });
}

std::vector<WaitAnyMode> WaitAnyModes() { return {{"FutexWaitv", true}, {"Polling", false}}; }

void UseWaitAnyMode(const std::string& name) {
  platform::posix::ForceWaitAnyPolling(name == "Polling");
}

void UseDefaultWaitAnyMode() { platform::posix::ForceWaitAnyPolling(false); }

const int kMutexRoundsPerChild = 20000;
const int kRacingProcesses = 50;
const char* const kProgramOnSearchPath = "sh";

}  // namespace zel::test
