// Where the configuration lives on Windows: the Windows directory, where the private-profile
// functions look up an INI file given without a directory.

#include "platform/paths.h"

#include "platform/win32/win32.h"

namespace zel::platform {

std::string PrefixDirectory() {
  char buffer[MAX_PATH * 4];
  UINT n = GetWindowsDirectoryA(buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return {};
  std::string directory(buffer, n);
  // "C:\" keeps its separator; any other directory has none at its end.
  while (directory.size() > 3 && (directory.back() == '\\' || directory.back() == '/'))
    directory.pop_back();
  return directory;
}

std::string ConfigFilePath(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return {};
  std::string directory = PrefixDirectory();
  if (directory.empty()) return {};
  if (directory.back() != '\\') directory += '\\';
  return directory + fileName;
}

// Named objects live in the system's own namespace, not in files.
std::string RuntimeDirectoryPath() { return {}; }

}  // namespace zel::platform
