#pragma once
// FirmwareFile: an adapter firmware file in Intel HEX text form, read record by record.
//
// A record starts with ':' and ends with a carriage return; between them come hexadecimal
// digits (either case), two per byte; line feeds and 0x1A are ignored wherever they stand.
// Text before the first ':' is skipped; between records only CR, LF and 0x1A may stand.
// A record decodes to: length n, address (2 bytes), type, n data bytes, checksum, so that all
// bytes sum to 0 modulo 256; at most 128 bytes. Type 01 is the end-of-file record, which
// must be the last.
// Example: ":0300300002337A1E\r\n" decodes to 03 00 30 00 02 33 7A 1E.
//
// The file is read in 1024-byte pieces; nothing is allocated. The file is closed by the
// destructor, on every path.

#include <cstdint>
#include <cstdio>

namespace zel {

constexpr uint16_t kMaxFirmwareRecordSize = 128;
constexpr int kMaxFirmwareRecords = 32767;

class FirmwareFile {
 public:
  enum class Next { kRecord, kEnd, kBad };

  // Opens `fileName` read-only (binary); IsOpen() false when it cannot be opened.
  explicit FirmwareFile(const char* fileName);
  ~FirmwareFile();
  FirmwareFile(const FirmwareFile&) = delete;
  FirmwareFile& operator=(const FirmwareFile&) = delete;

  bool IsOpen() const { return file_ != nullptr; }

  // Reads the whole file and checks every record (digits, length byte, checksum, size), that
  // there are at most 32767 records, and that the last one is the end-of-file record. True
  // when all is well; `*records` is then the record count. Leaves the file at its start.
  bool Check(int* records);

  // Goes back to the start of the file.
  bool Rewind();
  // The next record's decoded bytes into `out` (128 bytes), their count in `*length`.
  // Record: one more record; End: no more records; Bad: the text breaks the rules above
  // (the record is not returned).
  Next NextRecord(uint8_t* out, uint16_t* length);

 private:
  // Next character, or -1 at the end of the file or on a read error.
  int Get();

  std::FILE* file_ = nullptr;
  uint8_t buffer_[1024];
  size_t bytesRead_ = 0;
  size_t position_ = 0;
  bool seenFirstRecord_ = false;
  bool readError_ = false;
};

}  // namespace zel
