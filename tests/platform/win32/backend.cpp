// The Windows backend's answers to the contract tests (see backend.h). Windows offers no
// portable view of what a thread waits in: the tests there rely on the marker a child writes
// just before its wait, and give a thread of their own a moment to reach its wait.

#include "platform/backend.h"

#include <windows.h>

#include "platform/event.h"

namespace zel::test {

int CurrentThreadId() { return static_cast<int>(GetCurrentThreadId()); }

bool WaitUntilThreadBlocked(int) {
  platform::Event::CreateLocal().Wait(50);
  return true;
}

bool WaitUntilProcessBlocked(int) { return true; }

std::vector<WaitAnyMode> WaitAnyModes() { return {{"WaitForMultipleObjects", false}}; }

void UseWaitAnyMode(const std::string&) {}

void UseDefaultWaitAnyMode() {}

const int kMutexRoundsPerChild = 5000;
const int kRacingProcesses = 12;
const char* const kProgramOnSearchPath = "cmd";

}  // namespace zel::test
