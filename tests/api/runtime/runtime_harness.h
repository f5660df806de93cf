#pragma once
// Harness of the runtime tests that need a server: the real zelserv process (from the
// directory of the test binary, as the library starts it), talking through its serial port
// to the simulated adapter, which runs in the test process behind a virtual null-modem linked
// as COM1 in the prefix's dosdevices (the test drives its bus and faults and sees what it was
// sent); and a client connected through ClientConnectMgr exactly as the API client connects
// one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "api/runtime/client_connect_mgr.h"
#include "common/protocol_kind.h"
#include "platform/window_messages.h"
#include "zelsim/sim_adapter.h"

namespace zel::test {

class AdapterServer {
 public:
  // Starts the simulated adapter on COM1 of the current prefix and the server.
  explicit AdapterServer(const sim::SimOptions& options = {},
                         const sim::AdapterIdentity& identity = {});
  // Stops a server that is still running (detach requests until it ends, else kills it).
  ~AdapterServer();
  AdapterServer(const AdapterServer&) = delete;
  AdapterServer& operator=(const AdapterServer&) = delete;

  sim::SimAdapter& Sim() { return *adapter; }
  // True once the server ended by itself within `timeout`.
  bool WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<sim::SimAdapter> adapter;
  std::unique_ptr<Impl> impl;
};

struct ClientOptions {
  int32_t kind = kind::kJ1708;
  uint8_t flag = 0;  // J1708 raw / J1939 packetizing
  platform::WindowHandle window = 0;
  const char* messageName = "ZelTestMessage";
  const char* errorName = "ZelTestError";
  uint32_t outputLimit = 2 * 8000;
  uint32_t inputSize = 16 * 8000;
  std::vector<uint8_t> canBitTiming = {0x01, 0x2F};  // sent with a CAN connect
  const char* portName = "COM1";
};

// One client as the API client drives its ClientConnectMgr.
class LinkedClient {
 public:
  LinkedClient() = default;
  ~LinkedClient();
  LinkedClient(const LinkedClient&) = delete;
  LinkedClient& operator=(const LinkedClient&) = delete;

  // Attach, claim, Connect, notifications, connect request 101. On failure the manager is
  // released as the API client does (Detach or ReleaseSlot, detach request 106) and gone.
  int16_t Connect(const ClientOptions& options = {});
  // Disconnect request 102, then Detach; the manager is gone after 0.
  int16_t Disconnect();

  ClientConnectMgr& Mgr() { return *mgr; }
  ClientConnectMgr* operator->() { return mgr.get(); }
  bool Connected() const { return mgr != nullptr; }

 private:
  std::unique_ptr<ClientConnectMgr> mgr;
};

// A received J1708 message: MID and data; the adapter adds nothing (the checksum that the
// frame layer appends is cut again on delivery).
sim::BusMessage J1708Message(uint8_t mid, std::vector<uint8_t> data);

}  // namespace zel::test
