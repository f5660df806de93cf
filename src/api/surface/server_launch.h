#pragma once
// Starting the server on demand. A server (or another process of the library) is running
// while the named shared memory "ConnectMgrMem" exists; otherwise "zelserv" is started from
// the directory of this library, never through a search path.

#include <memory>

#include "api/runtime/client_connect_mgr.h"

namespace zel {

constexpr const char* kServerProgram = "zelserv";
// Held by a process while it tests for a server, starts one and maps "ConnectMgrMem".
constexpr const char* kServerLaunchMutexName = "ZEL_ServerLaunchMTX";

// Starts the server when "ConnectMgrMem" does not exist (a failed start is not reported:
// the connect request then times out), then creates the client's connection client when
// `connMgr` is null. `connMgr` stays null only when the object could not be made. Processes
// that connect at the same moment start one server between them.
void EnsureServer(std::unique_ptr<ClientConnectMgr>& connMgr);

// Starts "zelserv" beside this library, detached, in the highest priority class the system
// allows, without arguments. True when the process was created.
bool StartServer();

}  // namespace zel
