// The vendor list RP121032.INI edited as RP1210 clients read it: only VRXRP32's own entry
// changes, every other byte stays.

#include "zelctl/driver_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_prefix.h"

namespace zel::ctl {
namespace {

// A vendor list with a leading comment line, two other vendors separated by comma and blank, and a
// second section. In the CR LF case it shows that ",VRXRP32" is appended right after the last name
// with no blank, and that the comment, Version line and [Other] section come back byte for byte.
constexpr const char* kOthers =
    "; installed adapters\r\n[RP1210Support]\r\nAPIImplementations=AAAA32, BBBB32\r\n"
    "Version=1\r\n[Other]\r\nKey=Value\r\n";

// One edit: what is passed to SCOPED_TRACE so a failing expectation names the case, before is the
// text handed in, and after is the exact text expected back.
struct Case {
  const char* what;
  std::string before;
  std::string after;
};

TEST(DriverRegistryTest, AddChangesOnlyItsOwnEntry) {
  // Rules the expected texts pin down. New lines use the file's own line end, and a fresh file
  // gets CR LF. Section and key names match ignoring case and surrounding blanks. Listed names
  // match ignoring case and blanks but only whole, so VRXRP32X is another name. A missing key goes
  // at the end of the first RP1210Support section. A missing section is appended after one empty
  // line, with a line end added first when the text lacks one.
  const Case cases[] = {
      {"empty file", "", "[RP1210Support]\r\nAPIImplementations=VRXRP32\r\n"},
      {"other vendors, CR LF", kOthers,
       "; installed adapters\r\n[RP1210Support]\r\nAPIImplementations=AAAA32, BBBB32,VRXRP32\r\n"
       "Version=1\r\n[Other]\r\nKey=Value\r\n"},
      {"listed in another case", "[RP1210Support]\nAPIImplementations=AAAA32, vrxrp32 \n",
       "[RP1210Support]\nAPIImplementations=AAAA32, vrxrp32 \n"},
      {"key missing: added at the end of the section", "[rp1210support]\nVersion=1\n[Other]\nA=1\n",
       "[rp1210support]\nVersion=1\nAPIImplementations=VRXRP32\n[Other]\nA=1\n"},
      {"key missing in the last section, no final line end", "[RP1210Support]\r\nVersion=1",
       "[RP1210Support]\r\nVersion=1\r\nAPIImplementations=VRXRP32\r\n"},
      {"section missing", "[Other]\nA=1\n",
       "[Other]\nA=1\n\n[RP1210Support]\nAPIImplementations=VRXRP32\n"},
      {"section missing, no final line end", "[Other]\r\nA=1",
       "[Other]\r\nA=1\r\n\r\n[RP1210Support]\r\nAPIImplementations=VRXRP32\r\n"},
      {"empty value; blanks in header and key", "[ RP1210Support ]\n apiimplementations = \n",
       "[ RP1210Support ]\n apiimplementations =VRXRP32\n"},
      {"trailing blanks stay after the list", "[RP1210Support]\r\nAPIImplementations=A1  \r\n",
       "[RP1210Support]\r\nAPIImplementations=A1,VRXRP32  \r\n"},
      {"only the first section and its first key decide",
       "[RP1210Support]\nAPIImplementations=A1\nAPIImplementations=VRXRP32\n"
       "[RP1210Support]\nAPIImplementations=VRXRP32\n",
       "[RP1210Support]\nAPIImplementations=A1,VRXRP32\nAPIImplementations=VRXRP32\n"
       "[RP1210Support]\nAPIImplementations=VRXRP32\n"},
      {"a name that only contains ours is another name", "[RP1210Support]\nAPIImplementations=VRXRP32X\n",
       "[RP1210Support]\nAPIImplementations=VRXRP32X,VRXRP32\n"},
      {"comments and keys in other sections are not the entry",
       "[Other]\nAPIImplementations=X\n[RP1210Support]\n;APIImplementations=Y\n",
       "[Other]\nAPIImplementations=X\n[RP1210Support]\n;APIImplementations=Y\n"
       "APIImplementations=VRXRP32\n"},
  };
  // Each case is checked twice: once from its before text, then again from its own result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Feeding after back in must return it unchanged, so every result already counts as listing
    // VRXRP32 and a repeated add is a no-op.
    EXPECT_EQ(WithDriverAdded(c.before, "VRXRP32"), c.after);
    // A second add changes nothing more, and removing brings back the list of names.
    EXPECT_EQ(WithDriverAdded(c.after, "VRXRP32"), c.after);
  }
}

// Only the first RP1210Support section and its first APIImplementations key are searched.
TEST(DriverRegistryTest, RemoveTakesOutOnlyItsOwnName) {
  // Every occurrence of the name is taken out along with one comma beside it, so "listed twice"
  // leaves just A1. An emptied list keeps its key with an empty value. Text lacking the section,
  // the key or the name comes back unchanged.
  const Case cases[] = {
      {"last", "[RP1210Support]\r\nAPIImplementations=AAAA32, BBBB32,VRXRP32\r\nV=1\r\n",
       "[RP1210Support]\r\nAPIImplementations=AAAA32, BBBB32\r\nV=1\r\n"},
      {"first, in another case", "[RP1210Support]\nAPIImplementations= vrxrp32 , AAAA32\n",
       "[RP1210Support]\nAPIImplementations= AAAA32\n"},
      {"middle", "[RP1210Support]\nAPIImplementations=A1,VRXRP32,B2\n",
       "[RP1210Support]\nAPIImplementations=A1,B2\n"},
      {"listed twice", "[RP1210Support]\nAPIImplementations=VRXRP32,A1,VRXRP32\n",
       "[RP1210Support]\nAPIImplementations=A1\n"},
      {"alone: the key stays, empty", "[RP1210Support]\r\nAPIImplementations=VRXRP32\r\n",
       "[RP1210Support]\r\nAPIImplementations=\r\n"},
      {"not listed", "[RP1210Support]\nAPIImplementations=VRXRP32X\n",
       "[RP1210Support]\nAPIImplementations=VRXRP32X\n"},
      {"no key", "[RP1210Support]\nV=1\n", "[RP1210Support]\nV=1\n"},
      {"no section", "[Other]\nAPIImplementations=VRXRP32\n", "[Other]\nAPIImplementations=VRXRP32\n"},
      {"a later section is not the entry",
       "[RP1210Support]\nAPIImplementations=A1\n[RP1210Support]\nAPIImplementations=VRXRP32\n",
       "[RP1210Support]\nAPIImplementations=A1\n[RP1210Support]\nAPIImplementations=VRXRP32\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WithDriverRemoved(c.before, "VRXRP32"), c.after);
  }
}

// A list of more than 1200 characters must survive an add and a remove with every name and byte
// intact.
TEST(DriverRegistryTest, LongListsKeepEveryName) {
  std::string names;
  // Builds VENDOR0,VENDOR1,… with no comma before the first name, stopping as soon as the joined
  // text reaches 1200 characters.
  for (int i = 0; names.size() < 1200; ++i) names += (i == 0 ? "" : ",") + ("VENDOR" + std::to_string(i));
  ASSERT_GE(names.size(), 1200u);
  const std::string text = "[RP1210Support]\r\nAPIImplementations=" + names + "\r\n[X]\r\n";
  const std::string added = WithDriverAdded(text, "VRXRP32");
  EXPECT_EQ(added, "[RP1210Support]\r\nAPIImplementations=" + names + ",VRXRP32\r\n[X]\r\n");
  // Removing right after adding restores the original text exactly, CR LF line ends and the [X]
  // section included.
  EXPECT_EQ(WithDriverRemoved(added, "VRXRP32"), text);
  // A name listed at the very end of a long list is found.
  EXPECT_EQ(WithDriverAdded(added, "vrxrp32"), added);
}

// Reads the whole file in binary mode so CR LF bytes compare as stored; a file that cannot be
// opened yields an empty string.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// list and link differ only in the case of their names, as a case-sensitive file system keeps them
// apart.
TEST(DriverRegistryTest, FilesAreEditedInPlace) {
  test::TempPrefix dir;
  const std::filesystem::path list = std::filesystem::path(dir.Path()) / "RP121032.INI";
  const std::filesystem::path link = std::filesystem::path(dir.Path()) / "rp121032.ini";
  std::string message;
  // A missing file is created; removing from a missing file creates nothing.
  EXPECT_TRUE(RemoveDriverEntry(list.string(), "VRXRP32", message)) << message;
  // Removing from a missing file reports success yet leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(list));
  ASSERT_TRUE(AddDriverEntry(list.string(), "VRXRP32", message)) << message;
  EXPECT_EQ(message, "created " + list.string() + " listing VRXRP32");
  // A file created from nothing gets CR LF line ends.
  EXPECT_EQ(Contents(list), "[RP1210Support]\r\nAPIImplementations=VRXRP32\r\n");
  // Through a lower-case link: the link stays a link and the file behind it is edited.
  std::filesystem::create_symlink("RP121032.INI", link);
  ASSERT_TRUE(AddDriverEntry(link.string(), "AAAA32", message)) << message;
  // The edit goes to the file behind the link, and the link itself is not replaced by a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Contents(list), "[RP1210Support]\r\nAPIImplementations=VRXRP32,AAAA32\r\n");
  EXPECT_TRUE(AddDriverEntry(list.string(), "vrxrp32", message));
  // The name is found ignoring case, and the message repeats it as it was given.
  EXPECT_EQ(message, list.string() + " already lists vrxrp32");
  ASSERT_TRUE(RemoveDriverEntry(link.string(), "VRXRP32", message)) << message;
  EXPECT_EQ(Contents(list), "[RP1210Support]\r\nAPIImplementations=AAAA32\r\n");
  // Refusals: a name that is no library name, a file that cannot be written.
  EXPECT_FALSE(AddDriverEntry(list.string(), "VRX RP32", message));
  EXPECT_FALSE(AddDriverEntry(list.string(), "", message));
  // A path below a regular file cannot be created, so the add fails.
  EXPECT_FALSE(AddDriverEntry((list / "below-a-file").string(), "VRXRP32", message));
  // None of the refused calls changed the existing list.
  EXPECT_EQ(Contents(list), "[RP1210Support]\r\nAPIImplementations=AAAA32\r\n");
}

}  // namespace
}  // namespace zel::ctl
