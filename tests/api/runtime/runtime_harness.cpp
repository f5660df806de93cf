/*
 * Builds the server side of the runtime tests and a client that connects to it. The simulated
 * adapter lives in the test process behind a null-modem serial device linked as COM1, and zelserv
 * is started as a child process from the test binary's directory once that link exists. Teardown
 * asks a running server to detach through the command queue, then kills and reaps it before
 * dropping the device. LinkedClient holds its ClientConnectMgr only while connected: every failed
 * Connect drops it, and Disconnect drops it only on status 0.
 */
#include "api/runtime/runtime_harness.h"

#include <gtest/gtest.h>

#include <string>

#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "support/child_process.h"
#include "zelsim/device_socket.h"
#include "zelsim/serial_device.h"

namespace zel::test {

namespace {

// Keeps SelfPath up to and including its last '/' and appends the program, so "/t/runtime_test"
// gives "/t/zelserv"; with no '/', npos + 1 wraps to 0 and only the program name is left.
std::string BinaryPath(const char* program) {
  const std::string& self = SelfPath();
  return self.substr(0, self.rfind('/') + 1) + program;
}

}  // namespace

struct AdapterServer::Impl {
  std::unique_ptr<sim::SerialDevice> device;
  ChildProcess server;
  // Stays -1 until WaitExit receives a result of 0 or more.
  int exitCode = -1;
};

AdapterServer::AdapterServer(const sim::SimOptions& options, const sim::AdapterIdentity& identity)
    : adapter(std::make_unique<sim::SimAdapter>(options, identity)),
      impl(std::make_unique<Impl>()) {
  std::string error;
  impl->device = sim::SerialDevice::NullModem(*adapter, sim::DeviceSocketPath("zelsim-com1"),
                                              sim::SerialDeviceOptions{}, error);
  if (!impl->device || !sim::LinkDosDevice("COM1", impl->device->Path(), error)) {
    ADD_FAILURE() << "simulated adapter on COM1: " << error;
    return;
  }
  // Started only after COM1 is linked, so the server finds its port.
  impl->server = ChildProcess::Exec(BinaryPath("zelserv"));
}

AdapterServer::~AdapterServer() {
  if (impl->server.Running()) {
    CommandQueue commands;
    ServerRequest detach;
    detach.Build(request::kDetach, kNoClientIndex, 0, 0);
    // The detach request is put again on each poll until the server is no longer running.
    WaitUntil([&] {
      commands.Put(detach.Data());
      return !impl->server.Running();
    });
  }
  // Kill covers a server that outlived the wait; the device is reset last so the server's serial
  // peer stays open while it runs.
  impl->server.Kill();
  impl->server.Wait();
  impl->device.reset();
}

bool AdapterServer::WaitExit(std::chrono::milliseconds timeout) {
  // A result of 0 or more is kept, so later calls return at once; a negative one lets the next
  // call wait again.
  if (impl->exitCode < 0) impl->exitCode = impl->server.Wait(timeout);
  return impl->exitCode == 0;
}

LinkedClient::~LinkedClient() {
  if (mgr) Disconnect();
}

int16_t LinkedClient::Connect(const ClientOptions& options) {
  mgr = std::make_unique<ClientConnectMgr>();
  // Sends request 106 and drops the manager, so Connected() is false after every failed Connect.
  auto giveUp = [&](int16_t status) {
    mgr->Request(106, nullptr, 0, 0, 0);
    mgr.reset();
    return status;
  };
  if (mgr->ClaimSlot() == kNoClientIndex) return giveUp(131);
  const int32_t kind = static_cast<int32_t>(options.kind);
  const uint16_t connected =
      mgr->Connect(kind, options.flag, options.outputLimit, options.inputSize, options.portName);
  if (connected != 0) {
    // A client that claimed a slot but failed to connect gives the slot back before the detach
    // request.
    mgr->ReleaseSlot(mgr->ClientIndex());
    return giveUp(static_cast<int16_t>(connected));
  }
  if (options.window != 0) {
    mgr->RegisterNotifications(options.messageName, options.errorName, options.window);
  }
  // Copied so data() is writable; the timing bytes go with request 101 only for CAN, with length 0
  // otherwise.
  std::vector<uint8_t> timing = options.canBitTiming;
  const bool can = options.kind == kind::kCan;
  const int16_t status = mgr->Request(101, can ? timing.data() : nullptr,
                                      can ? static_cast<uint16_t>(timing.size()) : 0, 1, 0);
  if (status != 0) {
    mgr->Detach();
    return giveUp(status);
  }
  return 0;
}

int16_t LinkedClient::Disconnect() {
  if (!mgr) return 129;
  const int16_t status = mgr->Request(102, nullptr, 0, 1, 0);
  // On a nonzero status the manager is kept, so the destructor tries again.
  if (status == 0) {
    mgr->Detach();
    mgr.reset();
  }
  return status;
}

sim::BusMessage J1708Message(uint8_t mid, std::vector<uint8_t> data) {
  // The MID goes first: 0x80 with {1, 2, 3} gives the 4 bytes 80 01 02 03.
  data.insert(data.begin(), mid);
  return sim::BusMessage::J1708(data.data(), data.size());
}

}  // namespace zel::test
