/*
 * Builds the path of a program beside the running test binary and starts the server from it.
 */
#include "server/core/server_process.h"

namespace zel::test {

std::string BinaryPath(const char* program) {
  const std::string& self = SelfPath();
  return self.substr(0, self.rfind('/') + 1) + program;
}

ServerProcess ServerProcess::Start() {
  ServerProcess server;
  server.process_ = ChildProcess::Exec(BinaryPath("zelserv"));
  return server;
}

}  // namespace zel::test
