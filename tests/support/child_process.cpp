/*
 * Starts child processes with posix_spawn and tracks each one by its pid, which Running or Wait
 * negate once waitpid has reaped the child. A pid_ below -1 therefore means "finished, status_
 * holds the raw wait status", and -1 or 0 means no child was started; Kill relies on this.
 */
#include "support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/child_process_internal.h"

extern char** environ;

// The POSIX part of the child-process helpers: spawning, waiting and killing.

namespace zel::test {

// Drops any inherited ZEL_TEST_CHILD entry so that only the name given here, or none, reaches the
// child. envp and argv point into the local string vectors, so those vectors must outlive the
// posix_spawn call.
int SpawnChild(const std::string& path, const std::vector<std::string>& args,
               const char* childName) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZEL_TEST_CHILD=", 15) != 0) envStrings.emplace_back(*e);
  }
  if (childName != nullptr) envStrings.push_back(std::string("ZEL_TEST_CHILD=") + childName);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Called by the test main before GoogleTest starts.
void SetSelfPath(const char* argv0);

void SetSelfPath(const char* argv0) {
  char buf[4096];
  // readlink writes no terminator, so the length n bounds the string; on failure argv[0] is used
  // as given.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  SelfPathStorage() = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
}

void SetEnvironment(const char* name, const char* value) {
  if (value != nullptr && *value != '\0') {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -pid_;  // remember that it was reaped
    return false;
  }
  // A waitpid error also counts as not running.
  return r == 0;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto decode = [](int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // A child ended by SIGKILL (9) answers 137.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
  };
  if (pid_ < -1) return decode(status_);
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -pid_;
      return decode(st);
    }
    if (r < 0) return -1;
    // On time-out pid_ stays positive, so the destructor still kills and reaps the child.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess::Kill(int signal) {
  // After reaping, pid_ is negative, so no signal goes to a process id the system may have reused.
  if (pid_ > 0) kill(pid_, signal);
}

}  // namespace zel::test
