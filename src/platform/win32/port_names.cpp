// Port names on Windows: the name is the device name. COM ports are opened through the
// device namespace ("\\.\COMn"), the only spelling under which ports above COM9 open.

#include "platform/port_names.h"

#include <string_view>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

// True for "COMn" in any letter case, n from 1 without leading zero.
bool IsComName(std::string_view name) {
  if (name.size() < 4 || name.size() > 6) return false;
  if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm') return false;
  if (name[3] == '0') return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string ResolvePortPath(const char* portName) {
  if (portName == nullptr) return {};
  std::string_view name(portName);
  if (name.empty() || name.size() > kMaxPortNameLength || name == "\\\\.\\") return {};
  if (IsComName(name)) return "\\\\.\\" + std::string(name);
  return std::string(name);
}

}  // namespace zel::platform
