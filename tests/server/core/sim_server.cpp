#include "server/core/sim_server.h"

#include <gtest/gtest.h>

#include <string>

#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "support/child_process.h"
#include "zelsim/device_socket.h"

namespace zel::test {

SimServer::SimServer(const sim::SimOptions& options, const sim::SerialDeviceOptions& line)
    : adapter(options) {
  std::string error;
  device = sim::SerialDevice::NullModem(adapter, prefix.Path() + "/line.sock", line, error);
  EXPECT_NE(device, nullptr) << error;
  if (device) {
    EXPECT_TRUE(sim::LinkDosDevice("com1", device->Path(), error)) << error;
  }
  server = ServerProcess::Start();
}

SimServer::~SimServer() {
  if (server.Running()) {
    CommandQueue commands;
    ServerRequest detach;
    detach.Build(request::kDetach, kNoClientIndex, 0, 0);
    WaitUntil([&] {
      commands.Put(detach.Data());
      return !server.Running();
    });
  }
  // A server that will not stop is killed by its ChildProcess.
  device.reset();
}

bool WaitAdapterPassesAll(sim::SimAdapter& sim, AdapterSet set) {
  return WaitUntil([&] { return sim.Snapshot().filters[set].passAll; });
}

bool WaitAdapterEntries(sim::SimAdapter& sim, AdapterSet set, size_t entries) {
  return WaitUntil([&] { return sim.Snapshot().filters[set].entries == entries; });
}

int SimServer::WaitExit(std::chrono::milliseconds timeout) { return server.Wait(timeout); }

}  // namespace zel::test
