// Port names for POSIX: the dosdevices/ links of the prefix, then the kernel's own serial
// devices for COM ports that have no link.

#include "platform/port_names.h"

#include <cstring>
#include <string_view>

#include "platform/paths.h"
#include "platform/posix/posix.h"

namespace zel::platform {
namespace {

// The n of "COMn" in any letter case, 1 to 999 without leading zero; 0 for any other name.
unsigned ComNumber(std::string_view name) {
  if (name.size() < 4 || name.size() > 6) return 0;
  if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm') return 0;
  if (name[3] == '0') return 0;
  unsigned n = 0;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::string DosDevicePath(std::string_view name) {
  std::string prefix = PrefixDirectory();
  if (prefix.empty()) return {};
  std::string path = prefix + "/dosdevices/";
  for (char c : name) path += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return path;
}

}  // namespace

std::string ResolvePortPath(const char* portName) {
  if (portName == nullptr) return {};
  std::string_view name(portName);
  if (name.empty() || name.size() > kMaxPortNameLength) return {};
  if (name.front() == '/') return std::string(name);

  bool devicePrefix = name.substr(0, 4) == "\\\\.\\";
  if (devicePrefix) name.remove_prefix(4);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return {};

  std::string link = DosDevicePath(name);
  if (unsigned n = devicePrefix ? 0 : ComNumber(name); n != 0) {
    struct stat st {};
    // lstat: a link that exists wins even when its target is missing, so that opening it
    // fails visibly rather than silently falling back to another device.
    if (!link.empty() && lstat(link.c_str(), &st) == 0) return link;
    return "/dev/ttyS" + std::to_string(n - 1);
  }
  return link;
}

}  // namespace zel::platform
