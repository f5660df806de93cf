#pragma once
// The real zelserv process, started by a test as the library will start it (without
// arguments, from the directory of the binaries), in the test's own prefix.

#include <chrono>
#include <string>

#include "support/child_process.h"

namespace zel::test {

class ServerProcess {
 public:
  // Starts bin/zelserv beside the test binary.
  static ServerProcess Start();
  bool Running() { return process_.Running(); }
  // The exit code, or -1 when the server did not end within `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return process_.Wait(timeout);
  }
  int Pid() const { return process_.Pid(); }

 private:
  ChildProcess process_;
};

// Path of a program in the directory of the test binary.
std::string BinaryPath(const char* program);

}  // namespace zel::test
