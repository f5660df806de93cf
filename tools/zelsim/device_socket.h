#pragma once
// Sockets of the simulator's virtual devices: where they live, binding them safely, and
// accepting only hosts of the same user. Linux only.

#include <string>

namespace zel::sim {

// Where a device socket named `name` lives: a name without '/' goes into the private runtime
// directory of the current prefix (created when missing); any other name is a path and is
// used as given. "" when the runtime directory cannot be used.
std::string DeviceSocketPath(const std::string& name);
// Removes the socket at `path` and, when the runtime directory holds nothing else any more,
// the directory too.
void RemoveDeviceSocket(const std::string& path);

// Binds a SOCK_SEQPACKET socket at `path` (mode 0600) and listens. A socket file that nobody
// answers on is stale and is replaced; a live one (another simulator) or any other kind of
// file is refused. Answers the descriptor, or -1 with `error` set.
int ListenDeviceSocket(const std::string& path, std::string& error);

// Accepts one pending connection; -1 when none. A host that runs as another user is
// dropped at once (-1).
int AcceptHost(int listenFd);

// Creates the prefix's dosdevices/<name in lower case> as a symbolic link to `target`
// (replacing a link of that name, whose target goes to `replaced` when given). False with
// `error` set when it cannot.
bool LinkDosDevice(const std::string& name, const std::string& target, std::string& error,
                   std::string* replaced = nullptr);

}  // namespace zel::sim
