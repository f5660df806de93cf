#include "api/surface/server_launch.h"

#include <new>

#include "ipc/connection_block.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace zel {

void EnsureServer(std::unique_ptr<ClientConnectMgr>& connMgr) {
  // The test, the launch and the creation of "ConnectMgrMem" by the connection client happen
  // under one lock shared by every process: a connect in another process at the same moment
  // then finds the section and starts no second server (two servers would take each other's
  // requests). No handle to the server is kept and nothing waits for it to be ready: the
  // connect request waits for its answer instead.
  platform::NamedMutex launchMutex(kServerLaunchMutexName);
  platform::ScopedLock lock(launchMutex);
  if (!platform::SharedMemory::Exists(kConnectionBlockName) && StartServer()) {
    platform::SleepMs(1);
  }
  if (!connMgr) connMgr.reset(new (std::nothrow) ClientConnectMgr());
}

bool StartServer() {
  return platform::StartProgramBesideModule(kServerProgram, platform::PriorityClass::Realtime);
}

}  // namespace zel
