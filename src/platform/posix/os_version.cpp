// OS version for POSIX: the system behaves as on the current NT family, whose rules it follows.

#include "platform/os_version.h"

namespace zel::platform {

OsVersion GetOsVersion() {
  OsVersion v;
  v.major = 10;
  v.minor = 0;
  v.build = 0;
  v.platformId = kPlatformWin32Nt;
  v.versionWord = v.major | (v.minor << 8) | (v.build << 16);
  return v;
}

}  // namespace zel::platform
