#pragma once
// SimServer: a server against the simulated adapter, in a fresh prefix, for end-to-end
// tests. The adapter (zelsim) lives in the test process, where the test drives its bus and
// its faults and reads what it was sent.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "server/core/server.h"
#include "server/link/link_test_support.h"
#include "support/temp_prefix.h"
#include "zelsim/sim_adapter.h"

namespace zel::test {

class SimServer {
 public:
  explicit SimServer(const sim::SimOptions& options = {},
                     const sim::AdapterIdentity& identity = {});
  // Stops a server that is still running (detach requests until it ends).
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  sim::SimAdapter& Sim() { return adapter; }
  // The exit code once the server has ended, -1 when it did not end within `timeout`.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running() const { return !done.load(); }

 private:
  TempPrefix prefix;
  sim::SimAdapter adapter;
  SimPortFactory factory;
  Server* server = nullptr;
  std::thread mainThread;
  std::atomic<bool> done{false};
  std::atomic<int> exitCode{-1};
};

}  // namespace zel::test
