// The Windows backend's configuration services: the Windows directory as the prefix, and port
// names as device names.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/paths.h"
#include "platform/port_names.h"

namespace zel::platform {
namespace {

// GetWindowsDirectoryA returns the length copied without the terminator, so the string takes
// exactly n characters.
std::string WindowsDirectory() {
  char buffer[MAX_PATH];
  UINT n = GetWindowsDirectoryA(buffer, sizeof buffer);
  return std::string(buffer, n);
}

TEST(PathsWin32Test, ConfigurationLivesInTheWindowsDirectory) {
  EXPECT_EQ(PrefixDirectory(), WindowsDirectory());
  // The prefix and the file name are joined by one backslash; an empty or null name gives an empty
  // path.
  EXPECT_EQ(ConfigFilePath("VRXRP32.INI"), WindowsDirectory() + "\\VRXRP32.INI");
  EXPECT_EQ(ConfigFilePath(""), "");
  EXPECT_EQ(ConfigFilePath(nullptr), "");
}

TEST(PortNamesWin32Test, NamesAreDeviceNames) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"com12", "\\\\.\\com12"},
      {"LPT1", "LPT1"},
      {"\\\\.\\ZEL1", "\\\\.\\ZEL1"},
      {"COM0", "COM0"},
      {"\\\\.\\", ""},
      {"", ""},
      {"12345678901234567890", ""},
  };
  // COM names gain the device prefix and keep their case, while LPT1 and COM0 pass unchanged. A
  // bare prefix or a 20-character name gives an empty path.
  for (const Case& c : cases) EXPECT_EQ(ResolvePortPath(c.name), c.path) << c.name;
  EXPECT_EQ(ResolvePortPath(nullptr), "");
}

}  // namespace
}  // namespace zel::platform
