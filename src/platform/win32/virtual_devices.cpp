// Windows has no virtual devices: serial lines and the parallel driver are the system's own.

#include "platform/virtual_devices.h"

namespace zel::platform {

std::string VirtualDeviceDirectory() { return {}; }

void RemoveVirtualDeviceDirectoryWhenEmpty(const std::string&) {}

}  // namespace zel::platform
