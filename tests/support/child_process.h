#pragma once
// Cross-process tests re-run their own test binary as the child: the parent starts
// `argv[0]` with ZEL_TEST_CHILD=<name>, and the test main runs the child body registered
// under that name instead of the tests. Child bodies return the process exit code.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zel::test {

using ChildBody = std::function<int(const std::vector<std::string>& args)>;

// Registers a child body at static-initialisation time; use ZEL_TEST_CHILD below.
struct ChildRegistrar {
  ChildRegistrar(const char* name, int (*body)(const std::vector<std::string>&));
};

// A started child process. The destructor kills a child that is still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts this test binary as the child `name` with extra arguments.
  static ChildProcess Start(const std::string& name, const std::vector<std::string>& args = {});
  // Starts any program (path) with arguments; the environment is inherited.
  static ChildProcess Exec(const std::string& path, const std::vector<std::string>& args = {});

  int Pid() const { return pid_; }
  bool Running();
  // Waits for the exit; returns the exit code, 128 + signal when killed, -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Kill(int signal = 9);

 private:
  int pid_ = -1;
  int status_ = -1;
};

// The path of the running test binary (argv[0] made absolute).
const std::string& SelfPath();

// Sets an environment variable of this process (and of the children it starts later); a null
// or empty value removes it.
void SetEnvironment(const char* name, const char* value);

// Polls `done` until it answers true or the deadline passes; answers the last result.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace zel::test

#define ZEL_TEST_CHILD_CAT2(a, b) a##b
#define ZEL_TEST_CHILD_CAT(a, b) ZEL_TEST_CHILD_CAT2(a, b)
// ZEL_TEST_CHILD(name) { ... return exitCode; }   with `args` in scope.
#define ZEL_TEST_CHILD(name)                                                         \
  static int ZEL_TEST_CHILD_CAT(ChildBody_, name)(const std::vector<std::string>&); \
  static ::zel::test::ChildRegistrar ZEL_TEST_CHILD_CAT(childReg_, name)(           \
      #name, &ZEL_TEST_CHILD_CAT(ChildBody_, name));                                \
  static int ZEL_TEST_CHILD_CAT(ChildBody_, name)([[maybe_unused]] const std::vector<std::string>& args)
