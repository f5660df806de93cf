// INI reading on every backend: the configuration file of the prefix (the Windows directory on
// Windows) read by ReadProfileString. Where the system's own reader differs from the rules of
// the Linux reader, the system wins: Wine lists a key twice when it appears twice, and looks up
// a comment line as a key named with its ';'. The cases here avoid both; the Linux reader's
// further rules are in posix/ini_test.cpp.

#include "platform/ini.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using namespace std::string_literals;

// A file with the lines the system's INI has, under a name of its own beside the system's INI,
// removed afterwards.
class ProfileStringTest : public ::testing::Test {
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

  test::TempPrefix prefix_;
  const std::string path_ = ConfigFilePath("ZELTEST.INI");
};

TEST_F(ProfileStringTest, ReadsValuesKeysAndDefaults) {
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

TEST_F(ProfileStringTest, FullPathsMissingFilesAndNoBuffer) {
  char buffer[32] = "xxxxxxx";
  EXPECT_EQ(ReadProfileString("DeviceInformation1", "DeviceParams", "d", buffer, sizeof buffer,
                              path_.c_str()),
            9u);
  EXPECT_STREQ(buffer, "COM1,LPT1");
  test::TempPrefix elsewhere;
  std::string missing = (std::filesystem::path(elsewhere.Path()) / "ZELTEST.INI").string();
  EXPECT_EQ(ReadProfileString("DeviceInformation1", "DeviceParams", "none", buffer, sizeof buffer,
                              missing.c_str()),
            4u)
      << "another directory has no such file";
  EXPECT_EQ(ReadProfileString("A", "b", "d", nullptr, 8, "ZELTEST.INI"), 0u);
  buffer[0] = 'x';
  EXPECT_EQ(ReadProfileString("A", "b", "d", buffer, 0, "ZELTEST.INI"), 0u);
  EXPECT_EQ(buffer[0], 'x') << "a zero-sized buffer is not written";
}

}  // namespace
}  // namespace zel::platform
