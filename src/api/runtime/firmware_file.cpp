/*
 * Reads an Intel HEX firmware file through a buffered byte reader and turns each ':' line into its
 * raw bytes, checking the length field and the checksum. Check walks the whole file once to count
 * the records and confirm that an end record comes last, then rewinds so NextRecord can stream the
 * same records again from the start.
 */
#include "api/runtime/firmware_file.h"

namespace zel {
namespace {

constexpr int kCarriageReturn = 0x0D;
constexpr int kLineFeed = 0x0A;
constexpr int kEndOfFileChar = 0x1A;
constexpr uint8_t kEndOfFileRecordType = 0x01;
constexpr uint16_t kRecordOverhead = 5;  // length, address (2), type, checksum

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsIgnored(int c) { return c == kLineFeed || c == kEndOfFileChar; }

}  // namespace

FirmwareFile::FirmwareFile(const char* fileName) {
  if (fileName != nullptr && fileName[0] != '\0') file_ = std::fopen(fileName, "rb");
}

FirmwareFile::~FirmwareFile() {
  if (file_ != nullptr) std::fclose(file_);
}

// Refills the buffer when it is used up; -1 means end of file or a read error, and a failed read
// stays failed until Rewind.
int FirmwareFile::Get() {
  if (position_ == bytesRead_) {
    if (file_ == nullptr || readError_) return -1;
    bytesRead_ = std::fread(buffer_, 1, sizeof buffer_, file_);
    position_ = 0;
    if (bytesRead_ == 0) {
      readError_ = std::ferror(file_) != 0;
      return -1;
    }
  }
  return buffer_[position_++];
}

bool FirmwareFile::Rewind() {
  if (file_ == nullptr) return false;
  bytesRead_ = 0;
  position_ = 0;
  seenFirstRecord_ = false;
  readError_ = false;
  return std::fseek(file_, 0, SEEK_SET) == 0;
}

FirmwareFile::Next FirmwareFile::NextRecord(uint8_t* out, uint16_t* length) {
  *length = 0;
  // Up to the ':' that starts the record: anything before the first record is skipped, and
  // between records only line ends may stand.
  for (;;) {
    const int c = Get();
    if (c < 0) return readError_ ? Next::kBad : Next::kEnd;
    if (c == ':') break;
    if (seenFirstRecord_ && c != kCarriageReturn && !IsIgnored(c)) return Next::kBad;
  }
  seenFirstRecord_ = true;

  uint16_t count = 0;
  int high = -1;  // pending high nibble
  for (;;) {
    const int c = Get();
    if (c < 0) return Next::kBad;  // no carriage return ends the record
    if (c == kCarriageReturn) break;
    if (IsIgnored(c)) continue;
    const int digit = HexValue(c);
    if (digit < 0) return Next::kBad;
    if (high < 0) {
      high = digit;
      continue;
    }
    // Refuses a record longer than kMaxFirmwareRecordSize bytes, so out is never written past that
    // many bytes.
    if (count == kMaxFirmwareRecordSize) return Next::kBad;
    out[count++] = static_cast<uint8_t>(high << 4 | digit);
    high = -1;
  }
  if (high >= 0 || count < kRecordOverhead) return Next::kBad;
  // The first byte is the data length: a record with 4 data bytes decodes to 9 bytes, and out[0]
  // must equal 9 - 5 = 4.
  if (out[0] != count - kRecordOverhead) return Next::kBad;
  uint8_t sum = 0;
  for (uint16_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + out[i]);
  // All bytes, the checksum included, must add up to zero modulo 256.
  if (sum != 0) return Next::kBad;
  *length = count;
  return Next::kRecord;
}

bool FirmwareFile::Check(int* records) {
  *records = 0;
  if (!Rewind()) return false;
  uint8_t record[kMaxFirmwareRecordSize];
  uint16_t length = 0;
  bool endSeen = false;
  int count = 0;
  for (;;) {
    const Next next = NextRecord(record, &length);
    if (next == Next::kEnd) break;
    if (next == Next::kBad || endSeen || count == kMaxFirmwareRecords) return false;
    ++count;
    // record[3] is the type byte after the length and the two address bytes; any record after the
    // end record fails the check on the next pass.
    endSeen = record[3] == kEndOfFileRecordType;
  }
  if (!endSeen || !Rewind()) return false;
  *records = count;
  return true;
}

}  // namespace zel
