#include "api/surface/server_launch.h"

#include <new>

#include "ipc/connection_block.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace zel {

void EnsureServer(std::unique_ptr<ClientConnectMgr>& connMgr) {
  // No handle is kept and nothing waits for the server to be ready: the connect request
  // waits for its answer instead.
  if (!platform::SharedMemory::Exists(kConnectionBlockName) && StartServer()) {
    platform::SleepMs(1);
  }
  if (!connMgr) connMgr.reset(new (std::nothrow) ClientConnectMgr());
}

bool StartServer() {
  return platform::StartProgramBesideModule(kServerProgram, platform::PriorityClass::Realtime);
}

}  // namespace zel
