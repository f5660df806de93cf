#pragma once
// Intel HEX firmware files for the tests: valid ones of any record count, in either case,
// and single-fault variants.

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

// One data record ":LLAAAA00<data>CC" of `dataLength` bytes at `address`, without line end.
std::string HexRecord(uint16_t address, const std::vector<uint8_t>& data, uint8_t type = 0);
// `dataRecords` data records of 16 bytes followed by the end-of-file record, each ended with
// CR LF. Lower-case digits when `lowerCase`.
std::string HexFile(int dataRecords, bool lowerCase = false);
// The decoded bytes of record `index` of HexFile (length, address, type, data, checksum).
std::vector<uint8_t> HexFileRecordBytes(int index, int dataRecords);
// Writes `text` to `path`; true on success.
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace zel::test
