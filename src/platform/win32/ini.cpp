// INI reading on Windows: GetPrivateProfileStringA, which looks up a file name without a
// directory in the Windows directory. The few cases where the portable contract is narrower
// than the system call (no buffer, no section, no file, a key list cut short) are answered here.

#include "platform/ini.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

uint32_t CopyDefault(const char* defaultValue, char* buffer, uint32_t bufferSize) {
  std::string_view text = defaultValue != nullptr ? defaultValue : "";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  size_t n = std::min<size_t>(text.size(), bufferSize - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                           char* buffer, uint32_t bufferSize, const char* fileName) {
  if (buffer == nullptr || bufferSize == 0) return 0;
  // A null section would list the file's section names; the portable contract has no such
  // listing and answers the default.
  if (section == nullptr || fileName == nullptr || fileName[0] == '\0') {
    return CopyDefault(defaultValue, buffer, bufferSize);
  }
  DWORD n = GetPrivateProfileStringA(section, key, defaultValue != nullptr ? defaultValue : "",
                                     buffer, bufferSize, fileName);
  // A key list that did not fit ends in two NULs, so that a reader walking it stops inside the
  // buffer. Windows does so; Wine leaves the last byte as it was.
  if (key == nullptr && bufferSize >= 2 && n >= bufferSize - 2) {
    buffer[bufferSize - 2] = '\0';
    buffer[bufferSize - 1] = '\0';
    n = bufferSize - 2;
  }
  return n;
}

}  // namespace zel::platform
