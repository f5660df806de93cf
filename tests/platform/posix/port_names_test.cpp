// The POSIX backend's port names (DOS device names mapped like Wine's dosdevices) and the
// fixed version it reports.

#include "platform/port_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/os_version.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

struct PortCase {
  const char* name;
  const char* expected;  // "@/" stands for "<prefix>/dosdevices/"; "" for refused
};

TEST(PortNamesTest, ResolvesLikeDosDevices) {
  test::TempPrefix prefix;
  std::string dos = prefix.Path() + "/dosdevices/";
  ASSERT_EQ(mkdir(dos.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/null", (dos + "com2").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/ttyUSB9", (dos + "com3").c_str()), 0);

  const PortCase cases[] = {
      {"COM1", "/dev/ttyS0"},  // no link: the kernel's serial device
      {"COM12", "/dev/ttyS11"},
      {"COM2", "@/com2"},  // a link in dosdevices wins
      {"com2", "@/com2"},  // device names are case-insensitive
      {"COM3", "@/com3"},  // even a dangling one: opening it then fails visibly
      {"COM0", "@/com0"},  // no COM number: a bare name
      {"COM01", "@/com01"},
      {"COMX", "@/comx"},
      {"\\\\.\\ZEL1", "@/zel1"},  // device namespace: always dosdevices, lower case
      {"\\\\.\\COM5", "@/com5"},
      {"LPT1", "@/lpt1"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},                  // a path
      {"/dev/serial/by-id/x", "/dev/serial/by-id/x"},    // 19 characters
      {"ABCDEFGHIJKLMNOPQRS", "@/abcdefghijklmnopqrs"},  // 19 characters: the longest
      {"ABCDEFGHIJKLMNOPQRST", ""},                      // 20: refused
      {"/dev/ttyUSB0123456789", ""},                     // paths too
      {"", ""},
      {"\\\\.\\", ""},
      {"..", ""},
      {"\\\\.\\..", ""},
      {"../etc/passwd", ""},  // would lead out of dosdevices
      {"a/b", ""},
  };
  for (const PortCase& c : cases) {
    std::string expected = c.expected;
    if (expected.rfind("@/", 0) == 0) expected = dos + expected.substr(2);
    EXPECT_EQ(ResolvePortPath(c.name), expected) << c.name;
  }
  EXPECT_EQ(ResolvePortPath(nullptr), "");
}

TEST(OsVersionPosixTest, ReportsVersion10) {
  OsVersion v = GetOsVersion();
  EXPECT_EQ(v.versionWord & 0xFF, 10u);
  EXPECT_EQ((v.versionWord >> 8) & 0xFF, 0u);
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_STREQ(v.servicePack, "");
}

}  // namespace
}  // namespace zel::platform
