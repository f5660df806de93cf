#include "zelctl/message_text.h"

#include <cctype>
#include <cstdio>

namespace zel::ctl {
namespace {

constexpr size_t kTimeStampSize = 4;
constexpr size_t kJ1939HeaderSize = 6;
constexpr size_t kMaxJ1939Data = 1785;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits, blanks and '.' between pairs allowed (cansend writes 11.22.33).
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '.') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool ParseIdentifier(const std::string& text, uint32_t& id) {
  if (text.empty() || text.size() > 8) return false;
  id = 0;
  for (char c : text) {
    const int v = HexValue(c);
    if (v < 0) return false;
    id = id * 16 + static_cast<uint32_t>(v);
  }
  return true;
}

std::string Hex(const uint8_t* bytes, size_t count, const char* separator = "") {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::string TimeStamp(const uint8_t* received) {
  const uint32_t ms = (uint32_t{received[0]} << 24) | (uint32_t{received[1]} << 16) |
                      (uint32_t{received[2]} << 8) | received[3];
  char text[32];
  std::snprintf(text, sizeof text, "(%u.%06u)", ms / 1000, (ms % 1000) * 1000);
  return text;
}

}  // namespace

bool ParseProtocol(const std::string& text, Protocol& protocol) {
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "J1708")
    protocol = Protocol::kJ1708;
  else if (upper == "J1939")
    protocol = Protocol::kJ1939;
  else if (upper == "CAN")
    protocol = Protocol::kCan;
  else if (upper == "SIP")
    protocol = Protocol::kSip;
  else
    return false;
  return true;
}

const char* ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kJ1708:
      return "J1708";
    case Protocol::kJ1939:
      return "J1939";
    case Protocol::kCan:
      return "CAN";
    case Protocol::kSip:
      return "SIP";
  }
  return "";
}

bool ParseMessage(Protocol protocol, const std::string& text, std::vector<uint8_t>& message,
                  std::string& error, uint8_t j1708Priority) {
  message.clear();
  const size_t hash = text.find('#');
  std::vector<uint8_t> data;
  if (protocol == Protocol::kJ1708 || protocol == Protocol::kSip) {
    std::string bytes =
        hash == std::string::npos ? text : text.substr(0, hash) + text.substr(hash + 1);
    if (!ParseHexBytes(bytes, message) || message.empty()) {
      error = "expected the message as hex bytes, MID first (e.g. 80#0102 or \"80 01 02\")";
      return false;
    }
    if (protocol == Protocol::kJ1708) message.insert(message.begin(), j1708Priority);
    return true;
  }
  uint32_t id = 0;
  if (hash == std::string::npos || !ParseIdentifier(text.substr(0, hash), id) ||
      !ParseHexBytes(text.substr(hash + 1), data)) {
    error = "expected ID#DATA with a hex identifier and hex data bytes (e.g. 18FEF100#0102)";
    return false;
  }
  const size_t idDigits = hash;
  if (protocol == Protocol::kCan) {
    const bool extended = idDigits > 3;
    if ((extended && id > 0x1FFFFFFF) || (!extended && id > 0x7FF) || data.size() > 8) {
      error = "a CAN frame has an 11-bit (3 digits) or 29-bit (8 digits) identifier and 0-8 bytes";
      return false;
    }
    message.push_back(extended ? 1 : 0);
    if (extended) {
      message.push_back(static_cast<uint8_t>(id >> 24));
      message.push_back(static_cast<uint8_t>(id >> 16));
    }
    message.push_back(static_cast<uint8_t>(id >> 8));
    message.push_back(static_cast<uint8_t>(id));
    message.insert(message.end(), data.begin(), data.end());
    return true;
  }
  // J1939
  if (id > 0x1FFFFFFF || data.size() > kMaxJ1939Data) {
    error = "a J1939 message has a 29-bit identifier and at most 1785 data bytes";
    return false;
  }
  const uint8_t pf = (id >> 16) & 0xFF;
  const uint8_t ps = (id >> 8) & 0xFF;
  const bool pdu1 = pf < 240;
  message.push_back(pdu1 ? 0 : ps);  // PGN, least significant byte first
  message.push_back(pf);
  message.push_back((id >> 24) & 0x03);  // extended data page and data page
  message.push_back((id >> 26) & 0x07);  // priority
  message.push_back(id & 0xFF);          // source
  message.push_back(pdu1 ? ps : 0xFF);   // destination
  message.insert(message.end(), data.begin(), data.end());
  return true;
}

uint32_t J1939Identifier(const uint8_t* m) {
  const uint8_t pf = m[1];
  const uint8_t ps = pf < 240 ? m[5] : m[0];
  return (uint32_t{m[3] & 0x07u} << 26) | (uint32_t{m[2] & 0x03u} << 24) | (uint32_t{pf} << 16) |
         (uint32_t{ps} << 8) | m[4];
}

std::string FormatCandump(Protocol protocol, const uint8_t* received, size_t length) {
  if (length < kTimeStampSize) return {};
  const uint8_t* m = received + kTimeStampSize;
  const size_t n = length - kTimeStampSize;
  char id[16];
  const uint8_t* data = m;
  size_t dataLength = 0;
  switch (protocol) {
    case Protocol::kJ1939:
      if (n < kJ1939HeaderSize) return {};
      std::snprintf(id, sizeof id, "%08X", J1939Identifier(m));
      data = m + kJ1939HeaderSize;
      dataLength = n - kJ1939HeaderSize;
      break;
    case Protocol::kCan: {
      const bool extended = n >= 1 && m[0] == 1;
      const size_t idBytes = extended ? 4 : 2;
      if (n < 1 + idBytes) return {};
      uint32_t value = 0;
      for (size_t i = 0; i < idBytes; ++i) value = value << 8 | m[1 + i];
      std::snprintf(id, sizeof id, extended ? "%08X" : "%03X", value);
      data = m + 1 + idBytes;
      dataLength = n - 1 - idBytes;
      break;
    }
    case Protocol::kJ1708:
    case Protocol::kSip:
      if (n < 1) return {};
      std::snprintf(id, sizeof id, "%02X", m[0]);
      data = m + 1;
      dataLength = n - 1;
      break;
  }
  return TimeStamp(received) + " " + ProtocolName(protocol) + " " + id + "#" +
         Hex(data, dataLength);
}

std::string FormatJ1939View(const uint8_t* received, size_t length) {
  if (length < kTimeStampSize + kJ1939HeaderSize) return {};
  const uint8_t* m = received + kTimeStampSize;
  const size_t dataLength = length - kTimeStampSize - kJ1939HeaderSize;
  const uint32_t pgn = uint32_t{m[0]} | uint32_t{m[1]} << 8 | uint32_t{m[2] & 0x03u} << 16;
  char head[80];
  std::snprintf(head, sizeof head, " J1939 PGN %05X P%u SA %02X DA %02X [%zu] ", pgn,
                static_cast<unsigned>(m[3] & 0x07), m[4], m[5], dataLength);
  return TimeStamp(received) + head + Hex(m + kJ1939HeaderSize, dataLength, " ");
}

}  // namespace zel::ctl
