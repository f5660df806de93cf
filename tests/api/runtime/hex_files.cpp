/*
 * Builds Intel HEX test files and the decoded bytes each record should yield, both from one
 * encoder, so a reader's output can be compared with what was written. RecordBytes lays out the
 * length, the big-endian address, the type, the data and a checksum. HexRecord prints those bytes
 * as upper-case digits after ':'. HexFile chains 16-byte data records at addresses 16 apart and
 * closes with a type-1 record. HexFileRecordBytes returns the bytes of any of those records by
 * index.
 */
#include "api/runtime/hex_files.h"

#include <cctype>
#include <cstdio>

namespace zel::test {

namespace {

std::vector<uint8_t> RecordBytes(uint16_t address, const std::vector<uint8_t>& data, uint8_t type) {
  std::vector<uint8_t> bytes;
  bytes.reserve(data.size() + 5);
  // The length byte is the data size cut to 8 bits, so data of more than 255 bytes wraps.
  bytes.push_back(static_cast<uint8_t>(data.size()));
  bytes.push_back(static_cast<uint8_t>(address >> 8));
  bytes.push_back(static_cast<uint8_t>(address));
  bytes.push_back(type);
  for (uint8_t b : data) bytes.push_back(b);
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  // Two's-complement checksum: all bytes then sum to 0 modulo 256. For the end record
  // {00,00,00,01} the sum is 1, so 0xFF is appended; a sum of 0 gives 0x100, which the cast turns
  // into 0.
  bytes.push_back(static_cast<uint8_t>(0x100 - sum));
  return bytes;
}

std::vector<uint8_t> DataOf(int index) {
  std::vector<uint8_t> data(16);
  // Byte i of record n is n*16 + i*7 + 0xA0 modulo 256, so record 0 starts A0 A7 AE and record 1
  // starts B0. Neighbouring records differ, so a swapped or repeated record shows up.
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(index * 16 + i * 7 + 0xA0);
  return data;
}

}  // namespace

std::string HexRecord(uint16_t address, const std::vector<uint8_t>& data, uint8_t type) {
  std::string text = ":";
  char two[3];
  for (uint8_t b : RecordBytes(address, data, type)) {
    std::snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

std::vector<uint8_t> HexFileRecordBytes(int index, int dataRecords) {
  // An index equal to dataRecords selects the closing end-of-file record, matching the last line
  // HexFile writes.
  if (index == dataRecords) return RecordBytes(0, {}, 1);
  return RecordBytes(static_cast<uint16_t>(index * 16), DataOf(index), 0);
}

std::string HexFile(int dataRecords, bool lowerCase) {
  std::string text;
  for (int i = 0; i < dataRecords; ++i) {
    text += HexRecord(static_cast<uint16_t>(i * 16), DataOf(i)) + "\r\n";
  }
  text += HexRecord(0, {}, 1) + "\r\n";
  if (lowerCase) {
    // Only the digits change case; ':' and CR LF are not letters.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even when the write came up short; true needs both the full write and a
  // clean close.
  return std::fclose(f) == 0 && ok;
}

}  // namespace zel::test
