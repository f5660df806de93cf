// The platform-independent part of the child-process helpers: the registry of child bodies,
// their dispatch in the test main, and the ChildProcess operations built on SpawnChild.

#include <cstdlib>
#include <map>
#include <thread>

#include "support/child_process.h"
#include "support/child_process_internal.h"

namespace zel::test {
namespace {

// This is a function-local static, so ChildRegistrar objects in other translation units can
// register during static initialisation in any order. A duplicate name keeps the body registered
// last.
std::map<std::string, int (*)(const std::vector<std::string>&)>& Registry() {
  static std::map<std::string, int (*)(const std::vector<std::string>&)> registry;
  return registry;
}

}  // namespace

std::string& SelfPathStorage() {
  static std::string path;
  return path;
}

// Called by the test main before GoogleTest starts; answers true when this process is a child.
bool RunChildIfRequested(int argc, char** argv, int* exitCode);

bool RunChildIfRequested(int argc, char** argv, int* exitCode) {
  const char* name = std::getenv("ZEL_TEST_CHILD");
  // Unset or empty means this process runs the test suite.
  if (name == nullptr || *name == '\0') return false;
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    *exitCode = 120;
    return true;
  }
  // argv[0] is left out, so a body sees only the extra arguments passed to Start.
  std::vector<std::string> args(argv + 1, argv + argc);
  *exitCode = it->second(args);
  return true;
}

const std::string& SelfPath() { return SelfPathStorage(); }

ChildRegistrar::ChildRegistrar(const char* name, int (*body)(const std::vector<std::string>&)) {
  Registry()[name] = body;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  // The moved-from object no longer owns the child, so its destructor neither kills nor waits.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      // The child held before the assignment is killed and reaped first, waiting up to the default
      // 30 seconds.
      Kill();
      Wait();
    }
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill();
    Wait();
  }
}

ChildProcess ChildProcess::Start(const std::string& name, const std::vector<std::string>& args) {
  ChildProcess c;
  // SelfPath is empty until the test main has called SetSelfPath. A failed spawn leaves pid_ at
  // -1, so Running answers false and Wait answers -1.
  c.pid_ = SpawnChild(SelfPath(), args, name.c_str());
  return c;
}

ChildProcess ChildProcess::Exec(const std::string& path, const std::vector<std::string>& args) {
  ChildProcess c;
  c.pid_ = SpawnChild(path, args, nullptr);
  return c;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    // One last check after the deadline lets a condition met during the final sleep still count.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zel::test
