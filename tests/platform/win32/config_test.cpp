// The Windows backend's configuration services: the INI file in the Windows directory read by
// GetPrivateProfileStringA, port names, and the version of the system.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/os_version.h"
#include "platform/paths.h"
#include "platform/port_names.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using namespace std::string_literals;

std::string WindowsDirectory() {
  char buffer[MAX_PATH];
  UINT n = GetWindowsDirectoryA(buffer, sizeof buffer);
  return std::string(buffer, n);
}

TEST(PathsWin32Test, ConfigurationLivesInTheWindowsDirectory) {
  EXPECT_EQ(PrefixDirectory(), WindowsDirectory());
  EXPECT_EQ(ConfigFilePath("VRXRP32.INI"), WindowsDirectory() + "\\VRXRP32.INI");
  EXPECT_EQ(ConfigFilePath(""), "");
  EXPECT_EQ(ConfigFilePath(nullptr), "");
}

// A file with the lines the system's INI has, in the Windows directory under a name of its
// own, removed afterwards. (Where the system's reader differs from the rules of the Linux
// reader, the system wins: Wine lists a key twice when it appears twice, and looks up a
// comment line as a key named with its ';'. The cases below avoid both.)
class IniWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(path_, std::ios::binary) << "[VendorInformation]\r\n"
                                              "  Name = ZELCOMM Test Adapter  \r\n"
                                              "name=second\r\n"
                                              "; Hidden=1\r\n"
                                              "Quoted=\"  spaced  \"\r\n"
                                              "Empty=\r\n"
                                              "Protocols=J1708,J1939\r\n"
                                              "[DeviceInformation1]\r\n"
                                              "DeviceParams=COM1,LPT1\r\n"
                                              "Port=2\r\n"
                                              "[Empty]\r\n";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  const std::string name_ = "ZELTEST.INI";
  const std::string path_ = WindowsDirectory() + "\\" + name_;
};

TEST_F(IniWin32Test, ReadsValuesKeysAndDefaults) {
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    const char* defaultValue;
    uint32_t bufferSize;
    uint32_t expectedResult;
    std::string expectedBytes;
  };
  const Case cases[] = {
      {"trimmed value, names case-insensitive, first key wins", "VENDORINFORMATION", "NAME", "d",
       100, 20, "ZELCOMM Test Adapter\0"s},
      {"matching quotes removed", "VendorInformation", "Quoted", "d", 100, 10, "  spaced  \0"s},
      {"an empty value is a value", "VendorInformation", "Empty", "d", 100, 0, "\0"s},
      {"missing key", "DeviceInformation2", "DeviceParams", "INI file error", 100, 14,
       "INI file error\0"s},
      {"blanks at the end of the default go", "VendorInformation", "Absent", " d  ", 100, 2,
       " d\0"s},
      {"a null section gives the default", nullptr, "Name", "dflt", 100, 4, "dflt\0"s},
      {"a value is cut to the buffer", "VendorInformation", "Name", "d", 5, 4, "ZELC\0"s},
      {"key list", "DeviceInformation1", nullptr, "d", 100, 18, "DeviceParams\0Port\0\0"s},
      {"key list cut: two NULs at the end", "DeviceInformation1", nullptr, "d", 8, 6,
       "Device\0\0"s},
      {"key list of a section without keys", "Empty", nullptr, "ERR", 100, 3, "ERR\0"s},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.bufferSize + 16, '\x7F');
    uint32_t n = ReadProfileString(c.section, c.key, c.defaultValue, buffer.data(), c.bufferSize,
                                   "ZELTEST.INI");
    EXPECT_EQ(n, c.expectedResult) << c.what;
    EXPECT_EQ(std::string(buffer.data(), c.expectedBytes.size()), c.expectedBytes) << c.what;
    for (size_t i = c.bufferSize; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], '\x7F') << c.what << ": written past the buffer at " << i;
  }
}

TEST_F(IniWin32Test, FullPathsMissingFilesAndNoBuffer) {
  char buffer[32] = "xxxxxxx";
  EXPECT_EQ(ReadProfileString("DeviceInformation1", "DeviceParams", "d", buffer, sizeof buffer,
                              path_.c_str()),
            9u);
  EXPECT_STREQ(buffer, "COM1,LPT1");
  test::TempPrefix elsewhere;
  EXPECT_EQ(ReadProfileString("DeviceInformation1", "DeviceParams", "none", buffer, sizeof buffer,
                              (elsewhere.Path() + "\\ZELTEST.INI").c_str()),
            4u)
      << "another directory has no such file";
  EXPECT_EQ(ReadProfileString("A", "b", "d", nullptr, 8, "ZELTEST.INI"), 0u);
  buffer[0] = 'x';
  EXPECT_EQ(ReadProfileString("A", "b", "d", buffer, 0, "ZELTEST.INI"), 0u);
  EXPECT_EQ(buffer[0], 'x') << "a zero-sized buffer is not written";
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
  for (const Case& c : cases) EXPECT_EQ(ResolvePortPath(c.name), c.path) << c.name;
  EXPECT_EQ(ResolvePortPath(nullptr), "");
}

TEST(OsVersionWin32Test, TheNtFamilyAsGetVersionTellsIt) {
  OsVersion v = GetOsVersion();
  EXPECT_EQ(v.platformId, kPlatformWin32Nt);
  EXPECT_FALSE(v.IsWin9xFamily());
  EXPECT_GE(v.major, 5u);
  EXPECT_EQ(v.versionWord & 0xFF, v.major);
  EXPECT_EQ((v.versionWord >> 8) & 0xFF, v.minor);
}

}  // namespace
}  // namespace zel::platform
