// zelserv: the server that owns the adapter port and shares it among up to 16 clients of
// the API library, which starts it on demand, without arguments. It reads no configuration of
// its own; it ends with exit code 0 once no library instance is attached. Run by hand it
// answers --help and --version; any other argument is refused before anything is created, so
// a mistyped command starts no server and leaves nothing behind.

#include <cstdio>
#include <cstring>

#include "server/core/server.h"

namespace {

constexpr const char* kUsage =
    "usage: zelserv [--help | --version]\n"
    "The server of the VRXRP32 library: the library starts it, without arguments, when a\n"
    "client connects and no server of its prefix ($ZEL_PREFIX, else ~/.zel) runs; it ends\n"
    "by itself when the last client has gone. There is no need to start it by hand.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zelserv %s\n", ZEL_PACKAGE_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2) {
    std::fprintf(stderr, "zelserv: takes at most one argument\n%s", kUsage);
    return 2;
  }
  if (argc > 1) {
    std::fprintf(stderr, "zelserv: unknown argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  // Never destroyed: a kick timer armed by the adapter's last frame may still fire on the
  // timer thread while the process exits; it must find the server object alive.
  auto* server = new zel::Server();
  return server->ServerMain();
}
