#include "support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace zel::test {
namespace {

std::map<std::string, int (*)(const std::vector<std::string>&)>& Registry() {
  static std::map<std::string, int (*)(const std::vector<std::string>&)> registry;
  return registry;
}

std::string& SelfPathStorage() {
  static std::string path;
  return path;
}

int Spawn(const std::string& path, const std::vector<std::string>& args, const char* childName) {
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

}  // namespace

// Called by the test main before GoogleTest starts; answers true when this process is a child.
bool RunChildIfRequested(int argc, char** argv, int* exitCode);
void SetSelfPath(const char* argv0);

bool RunChildIfRequested(int argc, char** argv, int* exitCode) {
  const char* name = std::getenv("ZEL_TEST_CHILD");
  if (name == nullptr || *name == '\0') return false;
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    *exitCode = 120;
    return true;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  *exitCode = it->second(args);
  return true;
}

void SetSelfPath(const char* argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  SelfPathStorage() = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
}

const std::string& SelfPath() { return SelfPathStorage(); }

ChildRegistrar::ChildRegistrar(const char* name, int (*body)(const std::vector<std::string>&)) {
  Registry()[name] = body;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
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
  c.pid_ = Spawn(SelfPath(), args, name.c_str());
  return c;
}

ChildProcess ChildProcess::Exec(const std::string& path, const std::vector<std::string>& args) {
  ChildProcess c;
  c.pid_ = Spawn(path, args, nullptr);
  return c;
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
  return r == 0;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto decode = [](int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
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
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zel::test
