// OS version on Windows: GetVersion and GetVersionExA, as the system's platform check reads
// them.

#include "platform/os_version.h"

#include <cstring>

#include "platform/win32/win32.h"

namespace zel::platform {

OsVersion GetOsVersion() {
  OsVersion v;
  // Deprecated in the SDK headers because newer systems report 6.2 to programs without a
  // compatibility manifest; the platform check only tells the NT family from the 9x family.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  DWORD word = GetVersion();
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  BOOL extended = GetVersionExA(&info);
#pragma GCC diagnostic pop
  v.versionWord = word;
  if (extended) {
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    v.build = info.dwBuildNumber;
    v.platformId = info.dwPlatformId;
    static_assert(sizeof v.servicePack == sizeof info.szCSDVersion);
    std::memcpy(v.servicePack, info.szCSDVersion, sizeof v.servicePack);
    v.servicePack[sizeof v.servicePack - 1] = '\0';
  } else {
    v.major = word & 0xFF;
    v.minor = (word >> 8) & 0xFF;
    v.build = (word >> 16) & 0x7FFF;
    v.platformId = (word & 0x80000000u) != 0 ? kPlatformWin32Windows : kPlatformWin32Nt;
  }
  return v;
}

}  // namespace zel::platform
