// zelctl setup on a prefix: everything a user and an RP1210 client need, made once and found
// made on every later run.

#include "zelctl/user_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_prefix.h"

namespace fs = std::filesystem;

namespace zel::ctl {
namespace {

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Truncates and writes in binary; the temporary stream flushes and closes at the end of the
// statement.
void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own temporary directory holding a CR LF template INI and empty library and
// port files. The prefix directory itself is left for SetUpPrefix to make.
class UserSetupTest : public ::testing::Test {
 protected:
  UserSetupTest() {
    root = fs::path(temp.Path());
    options.prefix = (root / "prefix").string();
    options.iniTemplate = (root / "template.ini").string();
    options.library = (root / "libVRXRP32.so").string();
    options.port = (root / "ttyUSB0").string();
    Write(options.iniTemplate, "[VendorInformation]\r\nName=template\r\n");
    Write(options.library, "");
    Write(options.port, "");
  }
  test::TempPrefix temp;
  fs::path root;
  SetupOptions options;
};

TEST_F(UserSetupTest, MakesThePrefixOnceAndFindsItMadeAfterwards) {
  const fs::path prefix = options.prefix;
  const SetupReport first = SetUpPrefix(options);
  ASSERT_TRUE(first.ok);
  // com1 under dosdevices points at the port path exactly as given in the options.
  EXPECT_EQ(fs::read_symlink(prefix / "dosdevices" / "com1"), fs::path(options.port));
  EXPECT_EQ(Contents(prefix / "VRXRP32.INI"), Contents(options.iniTemplate));
  EXPECT_EQ(Contents(prefix / "RP121032.INI"), "[RP1210Support]\r\nAPIImplementations=VRXRP32\r\n");
  // The names clients open on Linux, case and all, lead to the same files.
  EXPECT_EQ(fs::read_symlink(prefix / "RP121032.ini"), "RP121032.INI");
  EXPECT_EQ(fs::read_symlink(prefix / "VRXRP32.ini"), "VRXRP32.INI");
  EXPECT_EQ(fs::read_symlink(prefix / "VRXRP32.dll"), fs::path(options.library));

  // A second run: the user's INI is kept, and every line says the step was done already.
  Write(prefix / "VRXRP32.INI", "edited by the user");
  const SetupReport second = SetUpPrefix(options);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(Contents(prefix / "VRXRP32.INI"), "edited by the user");
  EXPECT_EQ(Contents(prefix / "RP121032.INI"), "[RP1210Support]\r\nAPIImplementations=VRXRP32\r\n");
  // The second run reports one line per step, as the first did, and each line shows the step found
  // done.
  ASSERT_EQ(second.lines.size(), first.lines.size());
  for (const std::string& line : second.lines) {
    const bool unchanged = line.find("exists") != std::string::npos ||
                           line.find("already lists") != std::string::npos;
    EXPECT_TRUE(unchanged) << line;
  }
  // --replace-ini; another port replaces the link.
  options.replaceIni = true;
  options.port = (root / "ttyUSB1").string();
  ASSERT_TRUE(SetUpPrefix(options).ok);
  EXPECT_EQ(Contents(prefix / "VRXRP32.INI"), Contents(options.iniTemplate));
  EXPECT_EQ(fs::read_symlink(prefix / "dosdevices" / "com1"), fs::path(options.port));
}

// An existing lower-case list is edited in place, and both upper-case spellings become relative
// links to it instead of new files.
TEST_F(UserSetupTest, AnExistingListInAnotherCaseIsTheOneEdited) {
  const fs::path prefix = options.prefix;
  fs::create_directories(prefix);
  Write(prefix / "rp121032.ini", "[RP1210Support]\nAPIImplementations=AAAA32\n");
  ASSERT_TRUE(SetUpPrefix(options).ok);
  EXPECT_EQ(Contents(prefix / "rp121032.ini"), "[RP1210Support]\nAPIImplementations=AAAA32,VRXRP32\n");
  EXPECT_EQ(fs::read_symlink(prefix / "RP121032.INI"), "rp121032.ini");
  EXPECT_EQ(fs::read_symlink(prefix / "RP121032.ini"), "rp121032.ini");
}

// A missing template makes ok false and a report line points to --ini FILE.
TEST_F(UserSetupTest, AMissingTemplateFailsAndSaysSo) {
  options.iniTemplate = (root / "nowhere.ini").string();
  const SetupReport report = SetUpPrefix(options);
  EXPECT_FALSE(report.ok);
  bool told = false;
  // Any one line mentioning the option is enough.
  for (const std::string& line : report.lines) told |= line.find("--ini FILE") != std::string::npos;
  EXPECT_TRUE(told);
  // The other steps are done all the same.
  EXPECT_TRUE(fs::is_symlink(fs::path(options.prefix) / "dosdevices" / "com1"));
  EXPECT_TRUE(fs::exists(fs::path(options.prefix) / "RP121032.INI"));
}

}  // namespace
}  // namespace zel::ctl
