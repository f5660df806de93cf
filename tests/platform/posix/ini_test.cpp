// The Linux reader of INI files: every line rule, on a file in the prefix (the rules every
// backend shares are in ../ini_test.cpp).

#include "platform/ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using namespace std::string_literals;

// One file that exercises every line rule; CR LF and LF line ends mixed.
const char kStandardFile[] =
    "; comment before any section\n"
    "before=no section\n"
    "[Vendor]\r\n"
    "  Name = ZELCOMM Test Adapter  \t\r\n"
    "name=second\n"
    "; Hidden=1\n"
    "   ;Indented=1\n"
    "Empty=\n"
    "Quoted=\"  spaced  \"\n"
    "Single='x'\n"
    "Half=\"open\n"
    "NoEquals\n"
    "Eq = a=b\n"
    "=no name\n"
    "\n"
    "[vendor]\n"
    "Late=1\n"
    "\t[ Spaced Section ]  trailing text\n"
    "Key\t=\tv\t\n"
    "[Empty]\n"
    "[Open\n"
    "K=open";  // no line end at the end of the file

// A case holds the inputs of one ReadProfileString call and what it must return and leave in the
// buffer.
struct IniCase {
  const char* what;
  const char* file;  // contents of TEST.INI; nullptr: there is no file
  const char* section;
  const char* key;
  const char* defaultValue;
  uint32_t bufferSize;
  // This is the count of bytes before the last terminator. For example, the Vendor key list
  // "Name\0Empty\0Quoted\0Single\0Half\0NoEquals\0Eq\0" is 5+6+7+7+5+9+3 = 42 bytes, then the
  // final NUL.
  uint32_t expectedResult;
  std::string expectedBytes;  // the buffer from its start, terminators included
};

// The Vendor key list leaves out the duplicate `name`, both comment lines, "=no name" and `Late`
// from the second [vendor]. A value is cut to bufferSize - 1 bytes and a key list to bufferSize -
// 2: with 8 bytes that is "Name\0E" and two NULs, result 6.
const IniCase kCases[] = {
    {"value trimmed, names case-insensitive, first duplicate key wins", kStandardFile, "VENDOR",
     "NAME", "dflt", 100, 20, "ZELCOMM Test Adapter\0"s},
    {"requested names are trimmed too", kStandardFile, " Vendor\t", " name ", "dflt", 100, 20,
     "ZELCOMM Test Adapter\0"s},
    {"a later section of the same name is never read", kStandardFile, "Vendor", "Late", "dflt", 100,
     4, "dflt\0"s},
    {"an empty value is a value, not the default", kStandardFile, "Vendor", "Empty", "dflt", 100, 0,
     "\0"s},
    {"matching double quotes are removed, inner blanks kept", kStandardFile, "Vendor", "Quoted",
     "dflt", 100, 10, "  spaced  \0"s},
    {"matching single quotes are removed", kStandardFile, "Vendor", "Single", "dflt", 100, 1,
     "x\0"s},
    {"an unmatched quote stays", kStandardFile, "Vendor", "Half", "dflt", 100, 5, "\"open\0"s},
    {"the value runs from the first '='", kStandardFile, "Vendor", "Eq", "dflt", 100, 3, "a=b\0"s},
    {"a comment line is no key", kStandardFile, "Vendor", "; Hidden", "dflt", 100, 4, "dflt\0"s},
    {"an indented comment line is no key", kStandardFile, "Vendor", ";Indented", "dflt", 100, 4,
     "dflt\0"s},
    {"a line without '=' has no value", kStandardFile, "Vendor", "NoEquals", "dflt", 100, 4,
     "dflt\0"s},
    {"lines before the first section belong to none", kStandardFile, "", "before", "dflt", 100, 4,
     "dflt\0"s},
    {"section name trimmed, text after ']' ignored, tabs are blanks", kStandardFile,
     "spaced section", "KEY", "dflt", 100, 1, "v\0"s},
    {"a section name without ']' runs to the end of the line", kStandardFile, "Open", "K", "dflt",
     100, 4, "open\0"s},
    {"missing key gives the default", kStandardFile, "Vendor", "Absent", "INI file error", 100, 14,
     "INI file error\0"s},
    {"missing section gives the default", kStandardFile, "Nowhere", "Name", "dflt", 100, 4,
     "dflt\0"s},
    {"missing file gives the default", nullptr, "Vendor", "Name", "dflt", 100, 4, "dflt\0"s},
    {"blanks at the end of the default are removed", kStandardFile, "Vendor", "Absent", " d  \t",
     100, 2, " d\0"s},
    {"a null default is empty", kStandardFile, "Vendor", "Absent", nullptr, 100, 0, "\0"s},
    {"a null section gives the default", kStandardFile, nullptr, "Name", "dflt", 100, 4, "dflt\0"s},
    {"a value is cut to the buffer size minus one", kStandardFile, "Vendor", "Name", "dflt", 5, 4,
     "ZELC\0"s},
    {"the default is cut the same way", kStandardFile, "Vendor", "Absent", "dflt", 3, 2, "df\0"s},
    {"a one-byte buffer holds only the terminator", kStandardFile, "Vendor", "Name", "dflt", 1, 0,
     "\0"s},
    {"key list: each key once in file order, comments and empty names left out", kStandardFile,
     "vendor", nullptr, "ERROR_INI_SECTION", 100, 42,
     "Name\0Empty\0Quoted\0Single\0Half\0NoEquals\0Eq\0\0"s},
    {"key list that just fits", kStandardFile, "Spaced Section", nullptr, "dflt", 5, 4, "Key\0\0"s},
    {"key list one byte short is cut and ends with two NULs", kStandardFile, "Spaced Section",
     nullptr, "dflt", 4, 2, "Ke\0\0"s},
    {"key list cut in the middle of a name", kStandardFile, "Vendor", nullptr, "dflt", 8, 6,
     "Name\0E\0\0"s},
    {"key list of a section without keys gives the default", kStandardFile, "Empty", nullptr,
     "ERROR_INI_SECTION", 100, 17, "ERROR_INI_SECTION\0"s},
    {"key list of a missing section gives the default", kStandardFile, "Nowhere", nullptr,
     "ERROR_INI_SECTION", 100, 17, "ERROR_INI_SECTION\0"s},
    {"a UTF-8 byte-order mark before the first section is skipped", "\xEF\xBB\xBF[S]\nk=v\n", "s",
     "k", "dflt", 100, 1, "v\0"s},
};

// gtest prints a case by its description rather than by the raw bytes of the struct.
void PrintTo(const IniCase& c, std::ostream* os) { *os << c.what; }

// Each case gets a fixture of its own and so a prefix of its own, which lets the nullptr-file case
// find no TEST.INI.
class IniTest : public ::testing::TestWithParam<IniCase> {
 protected:
  test::TempPrefix prefix_;
};

TEST_P(IniTest, ReadsLikePrivateProfile) {
  const IniCase& c = GetParam();
  // Binary mode writes the mixed CR LF and LF line ends byte for byte.
  if (c.file != nullptr) std::ofstream(prefix_.Path() + "/TEST.INI", std::ios::binary) << c.file;
  // Guard bytes after the buffer show any write past its size.
  constexpr size_t kGuard = 16;
  // Bytes the reader leaves alone keep 0x7F, including the guard bytes checked below.
  std::vector<char> storage(c.bufferSize + kGuard, '\x7F');
  uint32_t result =
      ReadProfileString(c.section, c.key, c.defaultValue, storage.data(), c.bufferSize, "TEST.INI");
  EXPECT_EQ(result, c.expectedResult);
  // Only the expected length is compared. The ""s literals keep their embedded NULs, so the
  // terminators are checked too.
  EXPECT_EQ(std::string(storage.data(), c.expectedBytes.size()), c.expectedBytes);
  for (size_t i = c.bufferSize; i < storage.size(); ++i) {
    ASSERT_EQ(storage[i], '\x7F') << "written past the buffer at " << i;
  }
}

// Cases are named by index because the descriptions contain blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Rules, IniTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// The same file is read by its absolute path and by its bare name, which resolves in the prefix. A
// null buffer or a size of 0 answers 0.
TEST(IniFileName, AbsolutePathIsUsedAsItStandsAndNullBufferIsRefused) {
  test::TempPrefix prefix;
  std::string elsewhere = prefix.Path() + "/sub.ini";
  std::ofstream(elsewhere) << "[A]\nb=c\n";
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(ReadProfileString("A", "b", "d", buffer, sizeof buffer, elsewhere.c_str()), 1u);
  EXPECT_STREQ(buffer, "c");
  EXPECT_EQ(ReadProfileString("A", "b", "d", buffer, sizeof buffer, "sub.ini"), 1u)
      << "a bare name is looked up in the prefix";
  EXPECT_EQ(ReadProfileString("A", "b", "d", nullptr, 8, "sub.ini"), 0u);
  buffer[0] = 'x';
  EXPECT_EQ(ReadProfileString("A", "b", "d", buffer, 0, "sub.ini"), 0u);
  EXPECT_EQ(buffer[0], 'x') << "a zero-sized buffer is not written";
}

}  // namespace
}  // namespace zel::platform
