#include "api/surface/server_launch.h"

#include <new>

#include "common/result_codes.h"
#include "ipc/connection_block.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace zel {

namespace {}  // namespace

int16_t EnsureServer(std::unique_ptr<ClientConnectMgr>& connMgr) {
  // Attaching, the test and the launch happen under one lock shared by every process and by
  // a server that is deciding to stop: a connect in another process at the same moment then
  // finds the server this one started (two servers would take each other's requests; a
  // second one that starts anyway leaves at once), and a server never stops between our
  // attach and our first request. We attach first, so that a server just started never
  // finds its attach count at 0. No handle to the server is kept and nothing waits for it
  // to be ready: the connect request waits for its answer instead.
  platform::NamedMutex launchMutex(kServerLaunchMutexName);
  if (!launchMutex.IsOpen()) return ERR_RUNTIME_OBJECTS_UNUSABLE;
  platform::ScopedLock lock(launchMutex);
  if (!connMgr) connMgr.reset(new (std::nothrow) ClientConnectMgr());
  if (!connMgr) return ERR_NOT_ENOUGH_MEMORY;
  if (!connMgr->IsAttached()) {
    connMgr.reset();
    return ERR_RUNTIME_OBJECTS_UNUSABLE;
  }
  if (!platform::SharedMemory::Exists(kServerInstanceName)) {
    if (!StartServer()) {
      connMgr->Request(request::kDetach, nullptr, 0, 0, 0);  // counts us out for a later server
      connMgr.reset();
      return ERR_SERVER_NOT_FOUND;
    }
    platform::SleepMs(1);
  }
  return 0;
}

bool StartServer() {
  return platform::StartProgramBesideModule(kServerProgram, platform::PriorityClass::kRealtime);
}

}  // namespace zel
