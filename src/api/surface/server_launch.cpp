#include "api/surface/server_launch.h"

#include <new>

#include "ipc/connection_block.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace zel {

namespace {
constexpr int16_t kErrNotEnoughMemory = 133;
}  // namespace

int16_t EnsureServer(std::unique_ptr<ClientConnectMgr>& connMgr) {
  // The test, the launch and the creation of "ConnectMgrMem" by the connection client happen
  // under one lock shared by every process: a connect in another process at the same moment
  // then finds the section and starts no second server (two servers would take each other's
  // requests; a second one that starts anyway leaves at once). No handle to the server is
  // kept and nothing waits for it to be ready: the connect request waits for its answer.
  platform::NamedMutex launchMutex(kServerLaunchMutexName);
  if (!launchMutex.IsOpen()) return kErrObjectsUnusable;
  platform::ScopedLock lock(launchMutex);
  if (!platform::SharedMemory::Exists(kServerInstanceName)) {
    if (!StartServer()) return kErrServerNotFound;
    platform::SleepMs(1);
  }
  if (!connMgr) connMgr.reset(new (std::nothrow) ClientConnectMgr());
  if (!connMgr) return kErrNotEnoughMemory;
  if (!connMgr->IsAttached()) {
    connMgr.reset();
    return kErrObjectsUnusable;
  }
  return 0;
}

bool StartServer() {
  return platform::StartProgramBesideModule(kServerProgram, platform::PriorityClass::Realtime);
}

}  // namespace zel
