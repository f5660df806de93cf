// Where the virtual devices bind their sockets: the private runtime directory, which they
// share with the named objects and leave to the last of them.

#include "platform/virtual_devices.h"

#include "platform/posix/named_object.h"
#include "platform/posix/posix.h"
#include "platform/posix/runtime_dir.h"

namespace zel::platform {

std::string VirtualDeviceDirectory() {
  posix::UniqueFd dir(posix::OpenRuntimeDirectory());
  if (!dir.Valid()) return {};
  return posix::RuntimeDirectoryPath();
}

void RemoveVirtualDeviceDirectoryWhenEmpty(const std::string& directory) {
  posix::RemoveDirectoryWhenEmpty(directory);
}

}  // namespace zel::platform
