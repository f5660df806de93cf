#include <memory>

#include "server/link/parallel_port.h"
#include "server/link/port.h"
#include "server/link/serial_port.h"

namespace zel {
namespace {

// The server's ports: ParallelPort for names with "LPT", SerialPort for every other.
class SystemFactory final : public PortFactory {
 public:
  std::unique_ptr<Port> Create(PortKind kind, RawFrameSink& sink, AdapterLinkState& state,
                               const char* name) override {
    if (kind == PortKind::kParallel) return std::make_unique<ParallelPort>(sink, state, name);
    return std::make_unique<SerialPort>(sink, state, name);
  }
};

}  // namespace

PortFactory& SystemPortFactory() {
  static SystemFactory factory;
  return factory;
}

}  // namespace zel
