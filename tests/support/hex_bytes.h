#pragma once
// Bytes written as hex text in tests: "02 FE 10 03" -> {0x02, 0xFE, 0x10, 0x03}. Anything
// but hex digits is a separator.

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  int nibbles = 0;
  uint8_t value = 0;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    value = static_cast<uint8_t>(value << 4 | v);
    if (++nibbles == 2) {
      out.push_back(value);
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

}  // namespace zel::test
