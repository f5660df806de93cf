#include "server/link/port.h"

namespace zel {
namespace {

// The server's ports. The parallel and serial transports are added to this factory as they
// are built; until then no port class exists and FrameChannel reports the port as not found.
class SystemFactory final : public PortFactory {
 public:
  std::unique_ptr<Port> Create(PortKind, FrameChannel&, const char*) override { return nullptr; }
};

}  // namespace

PortFactory& SystemPortFactory() {
  static SystemFactory factory;
  return factory;
}

}  // namespace zel
