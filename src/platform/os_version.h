#pragma once
// The operating-system version in the form of GetVersion / GetVersionExA. Linux reports the
// NT family, version 10.0, build 0, no service pack.

#include <cstdint>

namespace zel::platform {

constexpr uint32_t kPlatformWin32Windows = 1;  // the 9x family
constexpr uint32_t kPlatformWin32Nt = 2;       // the NT family

struct OsVersion {
  // As GetVersion answers it: major in bits 0-7, minor in bits 8-15, build in bits 16-30, bit
  // 31 set for the 9x family.
  uint32_t versionWord = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platformId = 0;     // kPlatformWin32Windows or kPlatformWin32Nt
  char servicePack[128] = {};  // NUL-terminated, "" for none (szCSDVersion)

  bool IsWin9xFamily() const { return (versionWord & 0x80000000u) != 0; }
};

// The version of the running system; never fails.
OsVersion GetOsVersion();

}  // namespace zel::platform
