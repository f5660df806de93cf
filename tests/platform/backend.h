#pragma once
// What the contract tests of the platform layer (the *_test.cpp beside this header, run on
// every backend) ask of the backend under test: the few things each system shows in its own
// way. posix/backend.cpp and win32/backend.cpp answer them.

#include <ostream>
#include <string>
#include <vector>

namespace zel::test {

// The system's id of the calling thread.
int CurrentThreadId();

// Waits until thread `tid` of this process, or the process `pid`, sits in a blocking wait, so
// that a test can wake a waiter it knows to be asleep. False when it never got there. Where the
// system gives no view of a thread's wait (Windows) they answer true: the tests' results never
// depend on it, only how much a passing test proves.
bool WaitUntilThreadBlocked(int tid);
bool WaitUntilProcessBlocked(int pid);

// The ways this backend has of waiting for any of several events, each selectable in the
// process (and its children) by name. `seenBlocked`: WaitUntilProcessBlocked sees that wait.
struct WaitAnyMode {
  std::string name;
  bool seenBlocked;
};
std::vector<WaitAnyMode> WaitAnyModes();
inline void PrintTo(const WaitAnyMode& mode, std::ostream* os) { *os << mode.name; }
void UseWaitAnyMode(const std::string& name);
// Back to the backend's normal way.
void UseDefaultWaitAnyMode();

// How much work the heavier tests give this backend (process start and kernel calls cost far
// more under Wine): lock rounds per child in the mutual-exclusion test, and the number of
// processes racing to create one shared-memory object.
extern const int kMutexRoundsPerChild;
extern const int kRacingProcesses;

// A program the system's search path finds, which is never beside the test binary.
extern const char* const kProgramOnSearchPath;

}  // namespace zel::test
