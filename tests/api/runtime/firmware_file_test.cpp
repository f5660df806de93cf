// Firmware files: what the check accepts and refuses, and that both digit cases decode to the
// same bytes.

#include "api/runtime/firmware_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/runtime/hex_files.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

// records is compared only for valid cases and counts the end-of-file record as well, so kData,
// kData, kEof gives 3.
struct FileCase {
  const char* name;
  std::string text;
  bool valid;
  int records;  // when valid
};

std::string Lines(const std::vector<std::string>& records) {
  std::string text;
  // Every record gets CR LF, the last one included; the check refuses a final record that lacks
  // the carriage return.
  for (const std::string& r : records) text += r + "\r\n";
  return text;
}

const std::string kEof = ":00000001FF";
const std::string kData = test::HexRecord(0x0030, {0x02, 0x33, 0x7A});  // :0300300002337A1E

TEST(FirmwareFile, CheckAcceptsWellFormedFilesAndRefusesEveryFault) {
  test::TempPrefix prefix;
  // The decoded size is the data plus 5 bytes (length, two address bytes, type, checksum): 124
  // gives 129, and 123 gives 128, the largest accepted.
  std::string longRecord = test::HexRecord(0, std::vector<uint8_t>(124, 0x11));  // 129 bytes
  std::string maxRecord = test::HexRecord(0, std::vector<uint8_t>(123, 0x11));   // 128 bytes
  std::string badSum = kData;
  // Swapping 'E' and 'F' keeps a valid hex digit, so only the checksum is wrong.
  badSum.back() = badSum.back() == 'E' ? 'F' : 'E';
  std::string badLength = kData;
  // Index 2 is the second digit of the length, so "03" becomes "04". The record then claims four
  // data bytes, yet only three and the checksum follow.
  badLength[2] = '4';  // length byte 04, three data bytes
  std::string lower = kData;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));

  const std::vector<FileCase> cases = {
      {"upper case", Lines({kData, kData, kEof}), true, 3},
      {"lower case", Lines({lower, lower, kEof}), true, 3},
      {"text before the first record is skipped", "ZEL firmware\r\n" + Lines({kData, kEof}), true,
       2},
      {"blank lines, a line feed inside a record, 0x1A at the end",
       ":0300\n300002337A1E\r\n\r\n\n" + kEof + "\r\n\x1A", true, 2},
      {"record of 128 bytes", Lines({maxRecord, kEof}), true, 2},
      {"wrong checksum", Lines({badSum, kEof}), false, 0},
      {"length byte does not match the data", Lines({badLength, kEof}), false, 0},
      {"no end-of-file record", Lines({kData, kData}), false, 0},
      {"record after the end-of-file record", Lines({kData, kEof, kData}), false, 0},
      {"last record without carriage return", Lines({kData}) + kEof, false, 0},
      {"LF-only line ends", kData + "\n" + kEof + "\n", false, 0},
      {"odd number of digits", Lines({kData + "0", kEof}), false, 0},
      {"not a hexadecimal digit", Lines({":03003000G2337A1E", kEof}), false, 0},
      {"record of 129 bytes", Lines({longRecord, kEof}), false, 0},
      {"text between records", Lines({kData}) + "junk\r\n" + Lines({kEof}), false, 0},
      {"empty record", Lines({":", kEof}), false, 0},
      {"empty file", "", false, 0},
  };
  // Each case rewrites the same path; WriteFile opens it with "wb", which clears the previous
  // case's text.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = prefix.Path() + "/case.hex";
    ASSERT_TRUE(test::WriteFile(path, c.text));
    FirmwareFile file(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    // Starting at -1 means a passing check must have written the count itself.
    int records = -1;
    EXPECT_EQ(file.Check(&records), c.valid);
    if (c.valid) {
      EXPECT_EQ(records, c.records);
    }
  }
}

TEST(FirmwareFile, RecordsDecodeToTheirBytesInEitherCaseAcrossReadPieces) {
  test::TempPrefix prefix;
  // 100 records of 16 data bytes: about 4.5 KiB, so records straddle the 1024-byte pieces.
  constexpr int kRecords = 100;
  for (bool lowerCase : {false, true}) {
    SCOPED_TRACE(lowerCase ? "lower case" : "upper case");
    const std::string path = prefix.Path() + "/fw.hex";
    ASSERT_TRUE(test::WriteFile(path, test::HexFile(kRecords, lowerCase)));
    FirmwareFile file(path.c_str());
    int records = 0;
    // NextRecord is called on the same object after Check, and the loop expects its first result
    // to be record 0.
    ASSERT_TRUE(file.Check(&records));
    EXPECT_EQ(records, kRecords + 1);
    uint8_t out[kMaxFirmwareRecordSize];
    uint16_t length = 0;
    for (int i = 0; i <= kRecords; ++i) {
      // Each call fills out with one decoded record and sets length to its byte count.
      ASSERT_EQ(file.NextRecord(out, &length), FirmwareFile::Next::kRecord) << i;
      EXPECT_EQ(std::vector<uint8_t>(out, out + length), test::HexFileRecordBytes(i, kRecords))
          << i;
    }
    // Once the end-of-file record has been returned, the next call reports kEnd.
    EXPECT_EQ(file.NextRecord(out, &length), FirmwareFile::Next::kEnd);
  }
}

TEST(FirmwareFile, MissingFileIsNotOpen) {
  test::TempPrefix prefix;
  FirmwareFile file((prefix.Path() + "/absent.hex").c_str());
  EXPECT_FALSE(file.IsOpen());
  int records = 0;
  // Check on a file that failed to open returns false, and a null path also leaves the object
  // unopened.
  EXPECT_FALSE(file.Check(&records));
  FirmwareFile none(nullptr);
  EXPECT_FALSE(none.IsOpen());
}

}  // namespace
}  // namespace zel
