#include "server/core/sim_server.h"

#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "support/child_process.h"

namespace zel::test {

SimServer::SimServer(const sim::SimOptions& options, const sim::AdapterIdentity& identity)
    : adapter(options, identity), factory(adapter) {
  // Never deleted: timers armed by the server may still fire after it has ended.
  server = new Server(&factory);
  mainThread = std::thread([this] {
    exitCode.store(server->ServerMain());
    done.store(true);
  });
}

SimServer::~SimServer() {
  if (!done.load()) {
    CommandQueue commands;
    ServerRequest detach;
    detach.Build(RequestCode::Detach, kNoClientIndex, 0, 0);
    WaitUntil([&] {
      commands.Put(detach.Data());
      return done.load();
    });
  }
  if (done.load()) {
    mainThread.join();
  } else {
    mainThread.detach();
  }
  adapter.SetHostListener(nullptr);
}

int SimServer::WaitExit(std::chrono::milliseconds timeout) {
  if (!WaitUntil([&] { return done.load(); }, timeout)) return -1;
  return exitCode.load();
}

}  // namespace zel::test
