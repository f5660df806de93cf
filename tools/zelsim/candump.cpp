/*
 * Parses candump log lines into CandumpFrame values: a time stamp in parentheses, then the last
 * blank-separated field as ID#DATA. LoadCandump reads a file line by line, keeping the frames that
 * parse and counting the lines that do not.
 */
#include "zelsim/candump.h"

#include <fstream>

namespace zel::sim {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseCandumpLine(const std::string& line, CandumpFrame& frame) {
  size_t i = line.find('(');
  const size_t close = line.find(')');
  // The time stamp lies between the first '(' and the first ')'.
  if (i == std::string::npos || close == std::string::npos || close < i) return false;
  // Time stamp "seconds.micro".
  uint64_t seconds = 0;
  uint64_t micros = 0;
  int fractionDigits = 0;
  bool inFraction = false;
  // Only digits and a single '.' are accepted; fraction digits after the sixth are dropped, not
  // rounded.
  for (size_t p = i + 1; p < close; ++p) {
    const char c = line[p];
    if (c == '.') {
      if (inFraction) return false;
      inFraction = true;
    } else if (c >= '0' && c <= '9') {
      if (!inFraction) {
        seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
      } else if (fractionDigits < 6) {
        micros = micros * 10 + static_cast<uint64_t>(c - '0');
        ++fractionDigits;
      }
    } else {
      return false;
    }
  }
  while (fractionDigits++ < 6) micros *= 10;
  frame.timeUs = seconds * 1000000 + micros;

  // Skip the interface name; the frame is the last blank-separated field.
  size_t start = line.find_last_of(" \t");
  // The field must follow the ')', so a line that ends at its time stamp is rejected.
  if (start == std::string::npos || start < close) return false;
  const std::string field = line.substr(start + 1);
  const size_t hash = field.find('#');
  // The position of '#' gives the identifier width: 3 hex digits for 11-bit, 8 for 29-bit.
  if (hash == std::string::npos || (hash != 3 && hash != 8)) return false;
  uint32_t id = 0;
  for (size_t p = 0; p < hash; ++p) {
    const int v = HexValue(field[p]);
    if (v < 0) return false;
    id = (id << 4) | static_cast<uint32_t>(v);
  }
  const std::string data = field.substr(hash + 1);
  // "##" is CAN FD, "R" a remote frame: not classic data frames.
  if (!data.empty() && (data[0] == '#' || data[0] == 'R' || data[0] == 'r')) return false;
  uint8_t count = 0;
  // '.' separators are skipped; the data must be whole hex pairs, at most 8 of them, so an odd
  // digit or a ninth byte rejects the line.
  for (size_t p = 0; p < data.size();) {
    if (data[p] == '.') {
      ++p;
      continue;
    }
    if (p + 1 >= data.size() || count >= 8) return false;
    const int hi = HexValue(data[p]);
    const int lo = HexValue(data[p + 1]);
    if (hi < 0 || lo < 0) return false;
    frame.data[count++] = static_cast<uint8_t>(hi << 4 | lo);
    p += 2;
  }
  const bool extended = hash == 8;
  // Example: "800#" is 3 digits but exceeds 0x7FF, so the line is rejected.
  if (extended ? id > 0x1FFFFFFF : id > 0x7FF) return false;
  frame.extended = extended;
  frame.id = id;
  frame.length = count;
  return true;
}

bool LoadCandump(const std::string& path, CandumpLog& log) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Empty lines are skipped without being counted.
    if (line.empty()) continue;
    CandumpFrame frame;
    if (ParseCandumpLine(line, frame)) {
      log.frames.push_back(frame);
    } else {
      ++log.skippedLines;
    }
  }
  // The result is true even if every line was skipped; skippedLines records how many.
  return true;
}

}  // namespace zel::sim
