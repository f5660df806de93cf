#include "api/runtime/runtime_harness.h"

#include <atomic>

#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "server/core/server.h"
#include "server/link/link_test_support.h"
#include "support/child_process.h"

namespace zel::test {

// The server's own code, on a thread of the test process, with its port connected to the
// simulated adapter.
struct AdapterServer::Impl {
  explicit Impl(sim::SimAdapter& adapter) : factory(adapter) {
    // Never deleted: timers armed by the server may still fire after it has ended.
    server = new Server(&factory);
    mainThread = std::thread([this] {
      server->ServerMain();
      done = true;
    });
  }
  SimPortFactory factory;
  Server* server = nullptr;
  std::thread mainThread;
  std::atomic<bool> done{false};
};

AdapterServer::AdapterServer(const sim::SimOptions& options, const sim::AdapterIdentity& identity)
    : adapter(std::make_unique<sim::SimAdapter>(options, identity)),
      impl(std::make_unique<Impl>(*adapter)) {}

AdapterServer::~AdapterServer() {
  if (!impl->done) {
    CommandQueue commands;
    ServerRequest detach;
    detach.Build(RequestCode::Detach, kNoClientIndex, 0, 0);
    WaitUntil([&] {
      commands.Put(detach.Data());
      return impl->done.load();
    });
  }
  if (impl->done) {
    impl->mainThread.join();
  } else {
    impl->mainThread.detach();
  }
  adapter->SetHostListener(nullptr);
}

bool AdapterServer::WaitExit(std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return impl->done.load(); }, timeout);
}

LinkedClient::~LinkedClient() {
  if (mgr) Disconnect();
}

int16_t LinkedClient::Connect(const ClientOptions& options) {
  mgr = std::make_unique<ClientConnectMgr>();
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
    mgr->ReleaseSlot(mgr->ClientIndex());
    return giveUp(static_cast<int16_t>(connected));
  }
  if (options.window != 0) {
    mgr->RegisterNotifications(options.messageName, options.errorName, options.window);
  }
  std::vector<uint8_t> timing = options.canBitTiming;
  const bool can = options.kind == ProtocolKind::Can;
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
  if (status == 0) {
    mgr->Detach();
    mgr.reset();
  }
  return status;
}

sim::BusMessage J1708Message(uint8_t mid, std::vector<uint8_t> data) {
  data.insert(data.begin(), mid);
  return sim::BusMessage::J1708(data.data(), data.size());
}

}  // namespace zel::test
