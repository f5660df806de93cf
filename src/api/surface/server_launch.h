#pragma once
// Starting the server on demand. A server is running while its instance object exists
// (also after a server was killed: the object goes with its process, and the next connect
// starts a fresh server over the objects the dead one left); otherwise "zelserv" is started
// from the directory of this library, never through a search path.

#include <memory>

#include "api/runtime/client_connect_mgr.h"
#include "common/result_codes.h"

namespace zel {

constexpr const char* kServerProgram = "zelserv";

// Starts the server unless one is running (its instance object exists), then creates the
// client's connection client when `connMgr` is null. Answers 0, or why the client cannot
// connect: ERR_RUNTIME_OBJECTS_UNUSABLE (the named objects cannot be made, on Linux the runtime
// directory), ERR_SERVER_NOT_FOUND (no server program that could be started beside this
// library) or 133 (no memory for the connection client). Processes that connect at the same
// moment start one server between them.
int16_t EnsureServer(std::unique_ptr<ClientConnectMgr>& connMgr);

// Starts "zelserv" beside this library, detached, in the highest priority class the system
// allows, without arguments. True when the process was created.
bool StartServer();

}  // namespace zel
