// libFuzzer target for the firmware file checker: the input is an Intel HEX file, checked
// whole and then read record by record as the download does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/runtime/firmware_file.h"
#include "fuzz_prefix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = zel::fuzz::FuzzPrefix::Get().File("firmware.hex");
  if (!zel::fuzz::WriteWholeFile(path, data, size)) return 0;
  zel::FirmwareFile file(path.c_str());
  if (!file.IsOpen()) return 0;
  int records = -1;
  const bool good = file.Check(&records);
  if (good && (records < 1 || records > zel::kMaxFirmwareRecords)) __builtin_trap();
  if (!file.Rewind()) return 0;
  // A checked file reads back as exactly its records and then its end; any file reads to an
  // end or a bad record within as many records as it has colons.
  int read = 0;
  for (;;) {
    uint8_t record[zel::kMaxFirmwareRecordSize];
    uint16_t length = 0xFFFF;
    const auto next = file.NextRecord(record, &length);
    if (next != zel::FirmwareFile::Next::kRecord) {
      if (good && (next != zel::FirmwareFile::Next::kEnd || read != records)) __builtin_trap();
      break;
    }
    if (length > zel::kMaxFirmwareRecordSize) __builtin_trap();
    if (++read > static_cast<int>(size)) __builtin_trap();
  }
  return 0;
}
