// zelserv: the server that owns the adapter port and shares it among up to 16 clients of
// the API library, which starts it on demand. It takes no arguments and reads no
// configuration of its own; it ends with exit code 0 once no library instance is attached.

#include "server/core/server.h"

int main() {
  // Never destroyed: a kick timer armed by the adapter's last frame may still fire on the
  // timer thread while the process exits; it must find the server object alive.
  auto* server = new zel::Server();
  return server->ServerMain();
}
