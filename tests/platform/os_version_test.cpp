// The OS version on every backend: the NT family, as GetVersion tells it (the POSIX backend's
// exact answer is in posix/).

#include "platform/os_version.h"

#include <gtest/gtest.h>

namespace zel::platform {
namespace {

TEST(OsVersionTest, TheNtFamilyAsGetVersionTellsIt) {
  OsVersion v = GetOsVersion();
  EXPECT_EQ(v.platformId, kPlatformWin32Nt);
  EXPECT_FALSE(v.IsWin9xFamily());
  EXPECT_GE(v.major, 5u);
  EXPECT_EQ(v.versionWord & 0xFF, v.major);
  EXPECT_EQ((v.versionWord >> 8) & 0xFF, v.minor);
}

}  // namespace
}  // namespace zel::platform
