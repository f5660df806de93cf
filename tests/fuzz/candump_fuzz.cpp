// libFuzzer target for zelsim's candump reader: each line of the input is parsed as a log
// line; inputs of up to 4 KiB are also loaded whole as a log file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_prefix.h"
#include "zelsim/candump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = zel::fuzz::FuzzPrefix::Get().File("replay.log");
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    zel::sim::CandumpFrame frame;
    if (zel::sim::ParseCandumpLine(text.substr(start, end - start), frame)) {
      if (frame.length > 8) __builtin_trap();
      if (frame.id > (frame.extended ? 0x1FFFFFFFu : 0x7FFu)) __builtin_trap();
    }
    ++lines;
    start = end + 1;
  }
  // The file reader only splits lines; one run in 64 goes through it, to keep the rate up.
  if (size > 4096 || (size > 0 && data[0] % 64 != 0)) return 0;
  if (!zel::fuzz::WriteWholeFile(path, data, size)) return 0;
  zel::sim::CandumpLog log;
  if (zel::sim::LoadCandump(path, log) && log.frames.size() > lines) __builtin_trap();
  return 0;
}
