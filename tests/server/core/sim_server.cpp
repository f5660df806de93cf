/*
 * Sets up the end-to-end rig in order: the constructor connects the simulated adapter to a
 * null-modem line, links that line as com1 and only then starts the server. The destructor keeps
 * sending detach requests until the server ends, then drops the line.
 */
#include "server/core/sim_server.h"

#include <gtest/gtest.h>

#include <string>

#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "support/child_process.h"
#include "zelsim/device_socket.h"

namespace zel::test {

SimServer::SimServer(const sim::SimOptions& options, const sim::SerialDeviceOptions& line)
    : adapter_(options) {
  std::string error;
  // prefix_ is declared before the other members, so its path already exists when the line socket
  // is placed in it.
  device_ = sim::SerialDevice::NullModem(adapter_, prefix_.Path() + "/line.sock", line, error);
  EXPECT_NE(device_, nullptr) << error;
  if (device_) {
    EXPECT_TRUE(sim::LinkDosDevice("com1", device_->Path(), error)) << error;
  }
  server_ = ServerProcess::Start();
}

SimServer::~SimServer() {
  if (server_.Running()) {
    CommandQueue commands;
    ServerRequest detach;
    detach.Build(request::kDetach, kNoClientIndex, 0, 0);
    // The detach is put again on every poll, so a request the server missed, or read before it was
    // ready, is sent once more.
    WaitUntil([&] {
      commands.Put(detach.Data());
      return !server_.Running();
    });
  }
  // A server that will not stop is killed by its ChildProcess.
  device_.reset();
}

bool WaitAdapterPassesAll(sim::SimAdapter& sim, AdapterSet set) {
  return WaitUntil([&] { return sim.Snapshot().filters[set].passAll; });
}

bool WaitAdapterEntries(sim::SimAdapter& sim, AdapterSet set, size_t entries) {
  return WaitUntil([&] { return sim.Snapshot().filters[set].entries == entries; });
}

int SimServer::WaitExit(std::chrono::milliseconds timeout) { return server_.Wait(timeout); }

}  // namespace zel::test
