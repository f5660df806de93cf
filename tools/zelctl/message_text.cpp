/*
 * Converts between the text forms of vehicle messages and the RP1210A byte layouts. ParseMessage
 * and BuildJ1939Message turn cansend-style or field-named input into the bytes to send.
 * FormatCandump and the two view formatters turn a received buffer (a 4-byte stamp, then the
 * message) back into log lines. Parsing goes through ParseHexBytes and ParseIdentifier. The J1939
 * packing in ParseMessage is the exact inverse of J1939Identifier, so an 8-digit identifier that
 * is sent and then received is written back unchanged. Each non-empty line is produced with
 * exactly one call to StampClock::Format, so the clock sees every stamp in read order, which its
 * wrap counting relies on.
 */
#include "zelctl/message_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zel::ctl {
namespace {

// The adapter's stamp in front of every received message, most significant byte first; every
// formatter skips these bytes and hands them to StampClock::Format.
constexpr size_t kTimeStampSize = 4;
// Three PGN bytes, priority, source and destination in front of the J1939 data, both on send and
// after the stamp on receive.
constexpr size_t kJ1939HeaderSize = 6;
constexpr size_t kMaxJ1939Data = 1785;
// Largest CAN payload; FormatCandump writes a J1939 message as a candump frame only up to this
// many data bytes.
constexpr size_t kMaxCanData = 8;
constexpr uint8_t kPdu2Format = 240;  // PF from here on: PDU2, PS is part of the PGN

// Returns 0..15 for a hex digit in either case and -1 for anything else; the unsigned char cast
// keeps toupper defined for negative chars.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits, '.' between pairs allowed (cansend writes 11.22.33), and blanks too
// unless `cansendForm` (cansend refuses "11 22").
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& bytes, bool cansendForm = false) {
  bytes.clear();
  size_t i = 0;
  // `bytes` is cleared first, so on false it holds the pairs read before the bad one. Separators
  // are skipped only where a pair starts, so "11.22" gives 11 22 but "1.122" fails on the '.'.
  // Empty text gives true with no bytes.
  while (i < text.size()) {
    if ((text[i] == ' ' && !cansendForm) || text[i] == '.') {
      ++i;
      continue;
    }
    // A lone last digit fails: "123" reads 12, then stops here.
    if (i + 1 >= text.size()) return false;
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Accepts 1 to 8 hex digits, so the value always fits in 32 bits; the caller checks the range that
// the identifier's form allows.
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

// Writes upper-case pairs with the separator only between them: {0x01, 0xAB} with " " gives "01
// AB", and a count of 0 gives "".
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

}  // namespace

bool ParseProtocol(const std::string& text, Protocol& protocol) {
  std::string upper;
  // The comparison uses an upper-cased copy, so "can" and "Can" both give kCan; on false
  // `protocol` is left untouched.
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
  // Reached only for a value outside the four enumerators.
  return "";
}

bool ParseMessage(Protocol protocol, const std::string& text, std::vector<uint8_t>& message,
                  std::string& error, uint8_t j1708Priority) {
  message.clear();
  const size_t hash = text.find('#');
  std::vector<uint8_t> data;
  if (protocol == Protocol::kJ1708 || protocol == Protocol::kSip) {
    // Only the first '#' is dropped, so "80#0102" becomes "800102"; any later '#' then fails the
    // hex parse.
    std::string bytes =
        hash == std::string::npos ? text : text.substr(0, hash) + text.substr(hash + 1);
    if (!ParseHexBytes(bytes, message) || message.empty()) {
      error = "expected the message as hex bytes, MID first (e.g. 80#0102 or \"80 01 02\")";
      return false;
    }
    // SIP bytes go out as parsed, while J1708 gets the priority in front: 80#0102 with priority 8
    // gives 08 80 01 02.
    if (protocol == Protocol::kJ1708) message.insert(message.begin(), j1708Priority);
    return true;
  }
  uint32_t id = 0;
  // The other frame forms of cansend: ID#R (remote frame) and ID##F... (CAN FD).
  if (hash != std::string::npos && text.compare(hash, 2, "##") == 0) {
    error = "CAN FD frames (ID##FLAGS DATA) are not supported by the adapter";
    return false;
  }
  // This is checked before the hex parse so that the error names the remote form instead of
  // reporting bad hex.
  if (hash != std::string::npos && hash + 1 < text.size() &&
      std::toupper(static_cast<unsigned char>(text[hash + 1])) == 'R') {
    error = "remote frames (ID#R) are not supported by the adapter";
    return false;
  }
  // Blanks before the '#' need no check here, because ParseIdentifier rejects them.
  if (hash != std::string::npos && text.find(' ', hash) != std::string::npos) {
    error = "blanks are not allowed in ID#DATA (cansend form: 123#1122 or 123#11.22)";
    return false;
  }
  // A missing '#' fails here. Empty data after the '#' parses as zero bytes, so "123#" is a frame
  // with no data.
  if (hash == std::string::npos || !ParseIdentifier(text.substr(0, hash), id) ||
      !ParseHexBytes(text.substr(hash + 1), data, true)) {
    error = "expected ID#DATA with a hex identifier and hex data bytes (e.g. 18FEF100#0102)";
    return false;
  }
  // As cansend: the number of digits, not the value, tells the identifier's form.
  const size_t idDigits = hash;
  if (protocol == Protocol::kCan) {
    if (idDigits != 3 && idDigits != 8) {
      error = "a CAN identifier has 3 hex digits (11-bit) or 8 (29-bit), as cansend takes it: " +
              text.substr(0, hash);
      return false;
    }
    const bool extended = idDigits == 8;
    // For example, "FFF" has 3 digits, so it is taken as 11-bit, and it is refused for being above
    // 7FF.
    if ((extended && id > 0x1FFFFFFF) || (!extended && id > 0x7FF)) {
      error = std::string("identifier out of range: ") +
              (extended ? "a 29-bit identifier is at most 1FFFFFFF" : "an 11-bit identifier "
                                                                      "is at most 7FF");
      return false;
    }
    if (data.size() > kMaxCanData) {
      error = "a CAN frame carries at most 8 data bytes";
      return false;
    }
    // The type byte comes first, then 4 or 2 identifier bytes, most significant first:
    // "18FEF100#01" gives 01 18 FE F1 00 01.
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
  if (idDigits != 8 || id > 0x1FFFFFFF) {
    error = "a J1939 identifier has 8 hex digits (29-bit, at most 1FFFFFFF): " +
            text.substr(0, hash) + "; or name the fields with --pgn, --source, --destination";
    return false;
  }
  if (data.size() > kMaxJ1939Data) {
    error = "a J1939 message carries at most 1785 data bytes";
    return false;
  }
  // Worked example for 0CF00400: priority is (0x0C >> 2) & 7 = 3 and the page bits are 0. PF F0 is
  // not below F0, so the message is PDU2. PS 04 goes into the PGN, giving 04 F0 00 03 00 FF.
  const uint8_t pf = (id >> 16) & 0xFF;
  const uint8_t ps = (id >> 8) & 0xFF;
  const bool pdu1 = pf < kPdu2Format;
  message.push_back(pdu1 ? 0 : ps);  // PGN, least significant byte first
  message.push_back(pf);
  message.push_back((id >> 24) & 0x03);  // extended data page and data page
  message.push_back((id >> 26) & 0x07);  // priority
  message.push_back(id & 0xFF);          // source
  message.push_back(pdu1 ? ps : 0xFF);   // destination
  message.insert(message.end(), data.begin(), data.end());
  return true;
}

bool BuildJ1939Message(const J1939Fields& fields, const std::string& dataText,
                       std::vector<uint8_t>& message, std::string& error) {
  message.clear();
  char pgn[16];
  // The PGN is formatted before the range check so that the range error can show it.
  std::snprintf(pgn, sizeof pgn, "%05X", fields.pgn);
  if (fields.pgn > 0x3FFFF) {
    error = std::string("PGN ") + pgn + " out of range: a PGN has 18 bits (at most 3FFFF)";
    return false;
  }
  if (fields.priority > 7) {
    error = "a J1939 priority is 0 (highest) to 7";
    return false;
  }
  // PF is PGN bits 8-15. PGN EA00 has PF EA, so it is PDU1 and needs a destination; FEF1 has PF
  // FE, so it is PDU2.
  const uint8_t pf = (fields.pgn >> 8) & 0xFF;
  const bool pdu1 = pf < kPdu2Format;
  if (pdu1 && (fields.pgn & 0xFF) != 0) {
    error = std::string("PGN ") + pgn +
            " is PDU1 (PF below F0): its low byte is the destination and must be 00 in the "
            "PGN; give the destination with --destination";
    return false;
  }
  if (pdu1 && fields.destination < 0) {
    error = std::string("PGN ") + pgn + " is PDU1 (addressed): --destination is needed";
    return false;
  }
  if (!pdu1 && fields.destination >= 0 && fields.destination != 0xFF) {
    error = std::string("PGN ") + pgn +
            " is PDU2 (broadcast): it has no destination (leave out --destination or give FF)";
    return false;
  }
  // Only a PDU1 message reaches this check with a destination other than -1 or FF, so a value such
  // as 0x100 is refused here.
  if (fields.destination > 0xFF) {
    error = "a J1939 address is 00 to FF";
    return false;
  }
  std::vector<uint8_t> data;
  // One leading '#' is dropped. Unlike ParseMessage's ID#DATA, blanks are allowed here. Empty data
  // gives a message with no data bytes.
  const std::string bytes = !dataText.empty() && dataText[0] == '#' ? dataText.substr(1) : dataText;
  if (!ParseHexBytes(bytes, data)) {
    error = "expected the data as hex bytes (e.g. 0102 or \"01 02\")";
    return false;
  }
  if (data.size() > kMaxJ1939Data) {
    error = "a J1939 message carries at most 1785 data bytes";
    return false;
  }
  // This is the same six-byte header that ParseMessage builds. The third byte is pgn >> 16, which
  // is at most 3 after the range check.
  message.push_back(static_cast<uint8_t>(fields.pgn));
  message.push_back(pf);
  message.push_back(static_cast<uint8_t>(fields.pgn >> 16));
  message.push_back(fields.priority);
  message.push_back(fields.source);
  message.push_back(pdu1 ? static_cast<uint8_t>(fields.destination) : 0xFF);
  message.insert(message.end(), data.begin(), data.end());
  return true;
}

// `m` points past the stamp. For F1 FE 00 06 00 FF the result is (6 << 26) | (FE << 16) | (F1 <<
// 8) | 00 = 18FEF100. For a PDU1 message, PS is taken from the destination byte m[5].
uint32_t J1939Identifier(const uint8_t* m) {
  const uint8_t pf = m[1];
  const uint8_t ps = pf < kPdu2Format ? m[5] : m[0];
  return (uint32_t{m[3] & 0x07u} << 26) | (uint32_t{m[2] & 0x03u} << 24) | (uint32_t{pf} << 16) |
         (uint32_t{ps} << 8) | m[4];
}

std::string StampClock::Format(const uint8_t* stamp) {
  const uint32_t ms = (uint32_t{stamp[0]} << 24) | (uint32_t{stamp[1]} << 16) |
                      (uint32_t{stamp[2]} << 8) | stamp[3];
  // Stamps only grow while a client is connected; a smaller one has wrapped (after 49 days).
  if (ms < last_ && last_ - ms > 0x80000000u) ++wraps_;
  last_ = ms;
  // Gives the elapsed microseconds with the wraps included; this is 64-bit, so 2^32 ms times 1000
  // does not overflow.
  const uint64_t elapsedUs = ((wraps_ << 32) + ms) * 1000;
  // Calibration happens at most once. It needs a wall-clock base (0 means times since the connect)
  // and a read time later than the stamp, and it only ever moves the base earlier. For example,
  // with a base of 1000.500000 s and a stamp of 200 ms read at 1000.650000 s, the base becomes
  // 1000.450000 s.
  if (!calibrated_ && baseUs_ != 0 && readEpochUs_ > elapsedUs) {
    baseUs_ = std::min(baseUs_, readEpochUs_ - elapsedUs);
    calibrated_ = true;
  }
  const uint64_t us = baseUs_ + elapsedUs;
  char text[48];
  // Writes seconds, then six digits of microseconds: 1000650000 µs gives "(1000.650000)".
  std::snprintf(text, sizeof text, "(%llu.%06llu)", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  return text;
}

MessageLine FormatCandump(Protocol protocol, const uint8_t* received, size_t length,
                          StampClock& clock) {
  // A buffer shorter than the stamp gives an empty line with `frame` false, and the clock is not
  // advanced.
  if (length < kTimeStampSize) return {};
  const uint8_t* m = received + kTimeStampSize;
  const size_t n = length - kTimeStampSize;
  char id[16];
  const uint8_t* data = m;
  size_t dataLength = 0;
  switch (protocol) {
    case Protocol::kJ1939:
      if (n < kJ1939HeaderSize) return {};
      // Longer J1939 messages become a '#'-led comment line that carries the J1939 view; the
      // message is at least 10 bytes here, so that view is never empty.
      if (n - kJ1939HeaderSize > kMaxCanData) {
        return {"# " + FormatJ1939View(received, length, clock), false};
      }
      std::snprintf(id, sizeof id, "%08X", J1939Identifier(m));
      data = m + kJ1939HeaderSize;
      dataLength = n - kJ1939HeaderSize;
      break;
    case Protocol::kCan: {
      // A type byte of 1 means 29-bit with 4 identifier bytes; any other value is read as 11-bit
      // with 2.
      const bool extended = n >= 1 && m[0] == 1;
      const size_t idBytes = extended ? 4 : 2;
      // A header that is cut short, or a payload over 8 bytes, gives an empty line.
      if (n < 1 + idBytes || n - 1 - idBytes > kMaxCanData) return {};
      uint32_t value = 0;
      for (size_t i = 0; i < idBytes; ++i) value = value << 8 | m[1 + i];
      std::snprintf(id, sizeof id, extended ? "%08X" : "%03X", value);
      data = m + 1 + idBytes;
      dataLength = n - 1 - idBytes;
      break;
    }
    case Protocol::kJ1708:
    case Protocol::kSip:
      return {FormatJ1708View(received, length, clock), false};
  }
  // Writes the candump order: stamp, protocol name in the device's place, then ID#DATA with no
  // separators, for example "(0.010000) CAN 123#DEAD".
  return {clock.Format(received) + " " + ProtocolName(protocol) + " " + id + "#" +
              Hex(data, dataLength),
          true};
}

std::string FormatJ1939View(const uint8_t* received, size_t length, StampClock& clock) {
  if (length < kTimeStampSize + kJ1939HeaderSize) return {};
  const uint8_t* m = received + kTimeStampSize;
  const size_t dataLength = length - kTimeStampSize - kJ1939HeaderSize;
  // The PGN is rebuilt from the first three bytes, low byte first, keeping only the two page bits
  // of the third byte.
  const uint32_t pgn = uint32_t{m[0]} | uint32_t{m[1]} << 8 | uint32_t{m[2] & 0x03u} << 16;
  char head[80];
  std::snprintf(head, sizeof head, " J1939 PGN %05X P%u SA %02X DA %02X [%zu] ", pgn,
                static_cast<unsigned>(m[3] & 0x07), m[4], m[5], dataLength);
  return clock.Format(received) + head + Hex(m + kJ1939HeaderSize, dataLength, " ");
}

std::string FormatJ1708View(const uint8_t* received, size_t length, StampClock& clock) {
  if (length < kTimeStampSize + 1) return {};
  const uint8_t* m = received + kTimeStampSize;
  // The count in brackets excludes the MID byte.
  const size_t dataLength = length - kTimeStampSize - 1;
  char head[48];
  std::snprintf(head, sizeof head, " J1708 MID %02X [%zu] ", m[0], dataLength);
  return clock.Format(received) + head + Hex(m + 1, dataLength, " ");
}

}  // namespace zel::ctl
