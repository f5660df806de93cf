#pragma once
// SimServer: the real zelserv process against the simulated adapter, in a fresh prefix, for
// end-to-end tests. The adapter (zelsim) lives in the test process, where the test drives its
// bus and its faults and reads what it was sent; it sits at the device end of a virtual
// null-modem that the prefix's "COM1" leads to, and zelserv opens that line with its own
// serial port as it would a real one.

#include <chrono>
#include <memory>

#include "server/core/server_process.h"
#include "support/temp_prefix.h"
#include "zelsim/serial_device.h"
#include "zelsim/sim_adapter.h"

namespace zel::test {

class SimServer {
 public:
  explicit SimServer(const sim::SimOptions& options = {},
                     const sim::SerialDeviceOptions& line = {});
  // Stops a server that is still running (detach requests until it ends, else a kill).
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  sim::SimAdapter& Sim() { return adapter_; }
  sim::SerialDevice& Line() { return *device_; }
  // The exit code once the server has ended, -1 when it did not end within `timeout`.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running() { return server_.Running(); }
  int Pid() const { return server_.Pid(); }

 private:
  TempPrefix prefix_;
  sim::SimAdapter adapter_;
  std::unique_ptr<sim::SerialDevice> device_;
  ServerProcess server_;
};

// The adapter's filter sets, in the order of its snapshot.
enum AdapterSet { kSetJ1708 = 0, kSetJ1939 = 1, kSetKind4 = 2, kSetCan = 3 };

// Waits until the adapter's filter set passes all. A client's command is answered once the
// server has handed it on, before the adapter has acted on it: traffic a test puts on the
// bus must wait for the adapter's filters.
bool WaitAdapterPassesAll(sim::SimAdapter& sim, AdapterSet set);
// Waits until the adapter's filter set holds `entries` entries.
bool WaitAdapterEntries(sim::SimAdapter& sim, AdapterSet set, size_t entries);

}  // namespace zel::test
