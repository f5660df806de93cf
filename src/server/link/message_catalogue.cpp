#include "server/link/message_catalogue.h"

#include <cstddef>
#include <cstring>

#include "common/bytes.h"
#include "common/frame_checksum.h"
#include "common/protocol_kind.h"

namespace zel {
namespace {

// ---------------------------------------------------------------------------------------
// Encoder tables. Each coder lists its message codes (low byte, SIP: the whole code) with
// the form of the body built for it.

enum class BodyForm : uint8_t {
  kCodeAndData,    // code, d0 .. d(n-1)
  kCodeAlone,      // code (data ignored)
  kFirmware,       // code, d0 + 5, d0 .. d(n-1)
  kFixed,          // the four bytes of the row
  kCodeAndFixed,   // code, d0 .. d(arg-1); needs arg data bytes
  kCanOpen,        // 08, 0x33 (variant 0) or 0x23, d0, d1
  kJ1708Transmit,  // 30, count, sequence, d0 & 7, d1 .., [checksum]
  kKind4Transmit,  // 40, count, 00, d0 .., [checksum]
  kJ1939Transmit,  // 20, n', k << 5 | code bits, compressed message
  kCanTransmit,    // code, n - 1, 00, identifier (arg bytes) reversed, data
  kFilter,         // filter message, record type in arg
};

struct EncodeRow {
  uint8_t code;
  BodyForm form;
  uint8_t arg;
  uint8_t fixed[4];
};

constexpr EncodeRow kSipRows[] = {
    {1, BodyForm::kCodeAndData, 0, {}},  {7, BodyForm::kCodeAndData, 0, {}},
    {9, BodyForm::kCodeAndData, 0, {}},  {19, BodyForm::kCodeAndData, 0, {}},
    {29, BodyForm::kCodeAndData, 0, {}}, {30, BodyForm::kCodeAndData, 0, {}},
    {2, BodyForm::kCodeAlone, 0, {}},    {5, BodyForm::kCodeAlone, 0, {}},
    {15, BodyForm::kCodeAlone, 0, {}},   {17, BodyForm::kCodeAlone, 0, {}},
    {24, BodyForm::kCodeAlone, 0, {}},   {26, BodyForm::kCodeAlone, 0, {}},
    {4, BodyForm::kFirmware, 0, {}},     {23, BodyForm::kFirmware, 0, {}},
};

constexpr EncodeRow kJ1708Rows[] = {
    {0x08, BodyForm::kFixed, 0, {0x08, 0x71, 0x00, 0x00}},
    {0x90, BodyForm::kFixed, 0, {0x08, 0x70, 0x00, 0x00}},
    {0x30, BodyForm::kJ1708Transmit, 0, {}},
    {0x34, BodyForm::kCodeAlone, 0, {}},
    {0x36, BodyForm::kCodeAlone, 0, {}},
    {0x38, BodyForm::kCodeAndFixed, 2, {}},
    {0x80, BodyForm::kFilter, 0x39, {}},
    {0x81, BodyForm::kFilter, 0x39, {}},
    {0x82, BodyForm::kFilter, 0x39, {}},
    {0x83, BodyForm::kFilter, 0x39, {}},
};

constexpr EncodeRow kKind4Rows[] = {
    {0x08, BodyForm::kFixed, 0, {0x08, 0x72, 0x00, 0x00}},
    {0x90, BodyForm::kFixed, 0, {0x08, 0x70, 0x00, 0x00}},
    {0x40, BodyForm::kKind4Transmit, 0, {}},
    {0x44, BodyForm::kCodeAlone, 0, {}},
    {0x46, BodyForm::kCodeAlone, 0, {}},
    {0x80, BodyForm::kFilter, 0x48, {}},
    {0x81, BodyForm::kFilter, 0x48, {}},
    {0x82, BodyForm::kFilter, 0x48, {}},
    {0x83, BodyForm::kFilter, 0x48, {}},
};

constexpr EncodeRow kJ1939Rows[] = {
    {0x08, BodyForm::kFixed, 0, {0x08, 0x43, 0x01, 0x2F}},
    {0x90, BodyForm::kFixed, 0, {0x08, 0x03, 0x00, 0x00}},
    {0x20, BodyForm::kJ1939Transmit, 0, {}},
    {0x24, BodyForm::kCodeAlone, 0, {}},
    {0x26, BodyForm::kCodeAlone, 0, {}},
    {0x28, BodyForm::kCodeAndFixed, 1, {}},
    {0x2B, BodyForm::kCodeAndFixed, 1, {}},
    {0x2D, BodyForm::kCodeAndFixed, 1, {}},
    {0x2A, BodyForm::kCodeAndFixed, 9, {}},
    {0x80, BodyForm::kFilter, 0x2E, {}},
    {0x81, BodyForm::kFilter, 0x2E, {}},
    {0x82, BodyForm::kFilter, 0x2E, {}},
    {0x83, BodyForm::kFilter, 0x2E, {}},
};

constexpr EncodeRow kCanRows[] = {
    {0x08, BodyForm::kCanOpen, 0, {}},     {0x90, BodyForm::kFixed, 0, {0x08, 0x03, 0x00, 0x00}},
    {0x60, BodyForm::kCanTransmit, 4, {}}, {0x61, BodyForm::kCanTransmit, 2, {}},
    {0x65, BodyForm::kCodeAlone, 0, {}},   {0x67, BodyForm::kCodeAlone, 0, {}},
    {0x6B, BodyForm::kCodeAlone, 0, {}},   {0x6A, BodyForm::kCodeAndFixed, 2, {}},
    {0x80, BodyForm::kFilter, 0x6C, {}},   {0x81, BodyForm::kFilter, 0x6C, {}},
    {0x82, BodyForm::kFilter, 0x6C, {}},   {0x83, BodyForm::kFilter, 0x6C, {}},
};

template <size_t N>
const EncodeRow* FindRow(const EncodeRow (&rows)[N], uint8_t code) {
  for (const EncodeRow& row : rows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Builds the body of one row into `body`; answers its length, or -1 when the data is too
// short for the body or the body does not fit. `sequence`: given for the J1708 rows only.
int32_t BuildBody(const EncodeRow& row, uint16_t code, uint8_t* data, int32_t n, bool raw,
                  int variant, J1708Sequence* sequence, uint8_t* body) {
  const uint8_t type = static_cast<uint8_t>(code & 0xFF);
  // Every form below writes at most n + 4 bytes.
  if (n < 0 || n + 4 > kFrameBufferSize) return -1;
  switch (row.form) {
    case BodyForm::kCodeAndData:
      body[0] = type;
      std::memcpy(body + 1, data, static_cast<size_t>(n));
      return n + 1;
    case BodyForm::kCodeAlone:
      body[0] = type;
      return 1;
    case BodyForm::kFirmware:
      if (n < 1) return -1;
      body[0] = type;
      body[1] = static_cast<uint8_t>(data[0] + 5);
      std::memcpy(body + 2, data, static_cast<size_t>(n));
      return n + 2;
    case BodyForm::kFixed:
      std::memcpy(body, row.fixed, 4);
      return 4;
    case BodyForm::kCodeAndFixed:
      if (n < row.arg) return -1;
      body[0] = type;
      std::memcpy(body + 1, data, row.arg);
      return 1 + row.arg;
    case BodyForm::kCanOpen:
      if (n < 2) return -1;
      body[0] = kMsgOpen;
      body[1] = variant == 0 ? 0x33 : 0x23;
      body[2] = data[0];
      body[3] = data[1];
      return 4;
    case BodyForm::kJ1708Transmit: {
      if (n < 1 || sequence == nullptr) return -1;
      body[0] = 0x30;
      body[1] = static_cast<uint8_t>(raw ? n : n + 1);
      body[2] = sequence->Take();
      body[3] = data[0] & 0x07;
      std::memcpy(body + 4, data + 1, static_cast<size_t>(n - 1));
      int32_t length = n + 3;
      if (!raw) body[length++] = FrameChecksum(data + 1, static_cast<size_t>(n - 1));
      return length;
    }
    case BodyForm::kKind4Transmit: {
      body[0] = 0x40;
      body[1] = static_cast<uint8_t>(raw ? n : n + 1);
      body[2] = 0x00;
      std::memcpy(body + 3, data, static_cast<size_t>(n));
      int32_t length = n + 3;
      if (!raw) body[length++] = FrameChecksum(data, static_cast<size_t>(n));
      return length;
    }
    case BodyForm::kJ1939Transmit: {
      // Trailing equal bytes are dropped (at most 7) and counted in k; the adapter repeats
      // the last byte it received k times. For one data byte left, the comparison is with
      // the last header byte.
      int32_t kept = n;
      int32_t dataBytes = n - 6;
      int k = 0;
      while (dataBytes >= 1 && k < 7 && data[kept - 1] == data[kept - 2]) {
        --kept;
        --dataBytes;
        ++k;
      }
      body[0] = 0x20;
      // Only the low 8 bits of the length fit here; the adapter takes the full length from
      // the frame itself, so messages beyond 255 bytes are still described exactly.
      body[1] = static_cast<uint8_t>(kept & 0xFF);
      body[2] = static_cast<uint8_t>((k << 5) | ((code >> 11) & 0x1E));
      std::memcpy(body + 3, data, static_cast<size_t>(kept));
      return kept + 3;
    }
    case BodyForm::kCanTransmit: {
      const int idBytes = row.arg;
      if (n < 1 + idBytes) return -1;
      // The client gives the identifier most significant byte first; it travels least
      // significant byte first. Reversed in the caller's buffer, as the controller expects.
      for (int i = 0; i < idBytes / 2; ++i) {
        uint8_t t = data[1 + i];
        data[1 + i] = data[idBytes - i];
        data[idBytes - i] = t;
      }
      body[0] = type;
      body[1] = static_cast<uint8_t>((n - 1) & 0xFF);
      body[2] = 0x00;
      std::memcpy(body + 3, data + 1, static_cast<size_t>(n - 1));
      return n + 2;
    }
    case BodyForm::kFilter: {
      const uint8_t sub = type & 0x7F;
      body[0] = row.arg;
      if (sub < 2) {
        body[1] = 0x00;
        body[2] = sub;
        return 3;
      }
      // As for J1939 transmit, the count byte holds the low 8 bits of the list length.
      body[1] = static_cast<uint8_t>(n & 0xFF);
      body[2] = sub;
      std::memcpy(body + 3, data, static_cast<size_t>(n));
      return n + 3;
    }
  }
  return -1;
}

template <size_t N>
bool EncodeWith(const EncodeRow (&rows)[N], uint16_t code, uint8_t* buffer, int32_t& length,
                bool raw, int variant, J1708Sequence* sequence = nullptr) {
  const EncodeRow* row = FindRow(rows, static_cast<uint8_t>(code & 0xFF));
  if (row == nullptr || buffer == nullptr) return false;
  // The CAN transmit reverses identifier bytes in place; work on a copy so that a failed
  // encode leaves the caller's buffer as it was.
  uint8_t data[kFrameBufferSize];
  uint8_t body[kFrameBufferSize];
  if (length < 0 || length > kFrameBufferSize) return false;
  std::memcpy(data, buffer, static_cast<size_t>(length));
  const int32_t bodyLength = BuildBody(*row, code, data, length, raw, variant, sequence, body);
  if (bodyLength < 0 || bodyLength > kFrameBufferSize) return false;
  std::memcpy(buffer, body, static_cast<size_t>(bodyLength));
  length = bodyLength;
  return true;
}

// ---------------------------------------------------------------------------------------
// Decoder tables.

enum class PayloadForm : uint8_t {
  kNone,     // empty payload
  kBytes,    // bytes first .. first + count - 1
  kCounted,  // byte 1 is the count, bytes 2 .. 1 + count
  kMessage,  // a received vehicle message, described by a MessageLayout
  kRefusal,  // acknowledgement: empty, or bytes 1..2 (the refused request's code and argument)
};

// How a received message record carries its bytes.
struct MessageLayout {
  uint16_t countMask;  // bits of the length word that count the carried bytes
  bool skipsByte3;     // J1708: the count includes byte 3, which is not part of the message
  bool checksumFlag;   // J1708 and Kind4: bit 12 asks for the J1708 checksum to be appended
  int16_t prefix;      // CAN: the message-type byte put before the bytes; -1 none
};

constexpr MessageLayout kJ1939Message = {0x07FF, false, false, -1};
constexpr MessageLayout kJ1708Message = {0x0FFF, true, true, -1};
constexpr MessageLayout kKind4Message = {0x0FFF, false, true, -1};
constexpr MessageLayout kCan29Message = {0x0FFF, false, false, 0x01};
constexpr MessageLayout kCan11Message = {0x0FFF, false, false, 0x00};

struct DecodeRow {
  uint8_t type;
  PayloadForm form;
  uint8_t first;
  uint8_t count;
  const MessageLayout* message;
};

constexpr DecodeRow kSipDecode[] = {
    {0x03, PayloadForm::kBytes, 1, 7, nullptr},   {0x06, PayloadForm::kRefusal, 1, 2, nullptr},
    {0x0A, PayloadForm::kNone, 0, 0, nullptr},    {0x0E, PayloadForm::kNone, 0, 0, nullptr},
    {0x16, PayloadForm::kNone, 0, 0, nullptr},    {0x0B, PayloadForm::kBytes, 1, 1, nullptr},
    {0x10, PayloadForm::kBytes, 0, 3, nullptr},   {0x12, PayloadForm::kBytes, 1, 1, nullptr},
    {0x14, PayloadForm::kCounted, 0, 0, nullptr}, {0x19, PayloadForm::kBytes, 1, 4, nullptr},
    {0x1B, PayloadForm::kBytes, 1, 10, nullptr},
};
constexpr DecodeRow kJ1939Decode[] = {
    {0x20, PayloadForm::kMessage, 0, 0, &kJ1939Message},
    {0x25, PayloadForm::kBytes, 1, 32, nullptr},
    {0x2C, PayloadForm::kBytes, 1, 1, nullptr},
};
constexpr DecodeRow kJ1708Decode[] = {
    {0x30, PayloadForm::kMessage, 0, 0, &kJ1708Message},
    {0x35, PayloadForm::kBytes, 1, 32, nullptr},
};
constexpr DecodeRow kKind4Decode[] = {
    {0x40, PayloadForm::kMessage, 0, 0, &kKind4Message},
    {0x45, PayloadForm::kBytes, 1, 32, nullptr},
};
constexpr DecodeRow kCanDecode[] = {
    {0x60, PayloadForm::kMessage, 0, 0, &kCan29Message},
    {0x61, PayloadForm::kMessage, 0, 0, &kCan11Message},
    {0x66, PayloadForm::kBytes, 1, 32, nullptr},
    {0x6A, PayloadForm::kBytes, 1, 2, nullptr},
};

DecodeStatus DecodeMessage(const MessageLayout& layout, const uint8_t* record, int32_t available,
                           bool raw, uint8_t* payload, int32_t capacity, int32_t& payloadLength) {
  if (available < 3) return DecodeStatus::kMalformed;
  const uint16_t word = GetU16(record + 1);
  const int32_t count = word & layout.countMask;
  const int32_t repeats = word >> kLengthRepeatShift;
  const bool appendChecksum = layout.checksumFlag && (word & kLengthChecksumFlag) != 0;

  int32_t start = 3;
  int32_t carried = count;
  if (layout.skipsByte3) {
    // A count of 0 would mean -1 message bytes; it is taken as a record carrying none.
    start = 4;
    carried = count > 0 ? count - 1 : 0;
  }
  if (carried > 0 && start + carried > available) return DecodeStatus::kMalformed;

  const int32_t needed = (layout.prefix >= 0 ? 1 : 0) + carried + (carried > 0 ? repeats : 0) +
                         (appendChecksum ? 1 : 0);
  if (needed > capacity) return DecodeStatus::kMalformed;

  int32_t out = 0;
  if (layout.prefix >= 0) payload[out++] = static_cast<uint8_t>(layout.prefix);
  if (carried > 0) {
    std::memcpy(payload + out, record + start, static_cast<size_t>(carried));
    out += carried;
    std::memset(payload + out, payload[out - 1], static_cast<size_t>(repeats));
    out += repeats;
  }
  if (appendChecksum) {
    payload[out] = FrameChecksum(payload, static_cast<size_t>(out));
    ++out;
  }
  // Without the checksum flag a J1708 or Kind4 message is complete only for clients that
  // supply checksums themselves (raw); in the other mode there is nothing to hand on.
  if (layout.checksumFlag && !appendChecksum && !raw) out = 0;
  payloadLength = out;
  return DecodeStatus::kDecoded;
}

template <size_t N>
DecodeStatus DecodeWith(const DecodeRow (&rows)[N], const uint8_t* record, int32_t available,
                        bool raw, uint8_t* payload, int32_t capacity, int32_t& payloadLength) {
  if (record == nullptr || available < 1) return DecodeStatus::kMalformed;
  const DecodeRow* row = nullptr;
  for (const DecodeRow& r : rows) {
    if (r.type == record[0]) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return DecodeStatus::kUnknownType;
  switch (row->form) {
    case PayloadForm::kNone:
      payloadLength = 0;
      return DecodeStatus::kDecoded;
    case PayloadForm::kBytes:
      if (row->first + row->count > available || row->count > capacity) {
        return DecodeStatus::kMalformed;
      }
      std::memcpy(payload, record + row->first, row->count);
      payloadLength = row->count;
      return DecodeStatus::kDecoded;
    case PayloadForm::kCounted: {
      if (available < 2) return DecodeStatus::kMalformed;
      const int32_t count = record[1];
      if (2 + count > available || count > capacity) return DecodeStatus::kMalformed;
      std::memcpy(payload, record + 2, static_cast<size_t>(count));
      payloadLength = count;
      return DecodeStatus::kDecoded;
    }
    case PayloadForm::kRefusal:
      // A plain acknowledgement is the type and its checksum; one that carries a refusal
      // (06 2A aa: the J1939 address claim of aa was refused) has two bytes more.
      payloadLength = 0;
      if (available >= row->first + row->count + 1 && capacity >= row->count) {
        std::memcpy(payload, record + row->first, row->count);
        payloadLength = row->count;
      }
      return DecodeStatus::kDecoded;
    case PayloadForm::kMessage:
      return DecodeMessage(*row->message, record, available, raw, payload, capacity, payloadLength);
  }
  return DecodeStatus::kUnknownType;
}

}  // namespace

bool EncodeSip(uint16_t code, uint8_t* buffer, int32_t& length) {
  // The SIP encoder takes the whole code: 0x0102 is not message 2.
  if (code < 1 || code > 30) return false;
  return EncodeWith(kSipRows, code, buffer, length, false, 0);
}

bool EncodeJ1708(uint16_t code, uint8_t* buffer, int32_t& length, bool raw,
                 J1708Sequence& sequence) {
  return EncodeWith(kJ1708Rows, code, buffer, length, raw, 0, &sequence);
}

bool EncodeJ1939(uint16_t code, uint8_t* buffer, int32_t& length) {
  return EncodeWith(kJ1939Rows, code, buffer, length, false, 0);
}

bool EncodeKind4(uint16_t code, uint8_t* buffer, int32_t& length, bool raw) {
  return EncodeWith(kKind4Rows, code, buffer, length, raw, 0);
}

bool EncodeCan(uint16_t code, uint8_t* buffer, int32_t& length, int variant) {
  return EncodeWith(kCanRows, code, buffer, length, false, variant);
}

bool EncodeMessage(int32_t linkKind, uint16_t code, uint8_t* buffer, int32_t& length,
                   uint8_t j1708Mode, J1708Sequence& sequence) {
  switch (linkKind) {
    case kind::kSip:
      return EncodeSip(code, buffer, length);
    case kind::kJ1708:
      return EncodeJ1708(code, buffer, length, j1708Mode != 0, sequence);
    case kind::kJ1939:
      return EncodeJ1939(code, buffer, length);
    case kind::kKind4:
      return EncodeKind4(code, buffer, length, j1708Mode != 0);
    case kind::kCan:
      return EncodeCan(code, buffer, length, 3);
    case kind::kCanExtended:
      return EncodeCan(code, buffer, length, 0);
    case kind::kCanStandard:
      return EncodeCan(code, buffer, length, 1);
    default:
      return false;
  }
}

DecodeStatus DecodeSip(const uint8_t* record, int32_t available, uint8_t* payload, int32_t capacity,
                       int32_t& payloadLength) {
  return DecodeWith(kSipDecode, record, available, false, payload, capacity, payloadLength);
}

DecodeStatus DecodeJ1939(const uint8_t* record, int32_t available, uint8_t* payload,
                         int32_t capacity, int32_t& payloadLength) {
  return DecodeWith(kJ1939Decode, record, available, false, payload, capacity, payloadLength);
}

DecodeStatus DecodeJ1708(const uint8_t* record, int32_t available, bool raw, uint8_t* payload,
                         int32_t capacity, int32_t& payloadLength) {
  return DecodeWith(kJ1708Decode, record, available, raw, payload, capacity, payloadLength);
}

DecodeStatus DecodeKind4(const uint8_t* record, int32_t available, bool raw, uint8_t* payload,
                         int32_t capacity, int32_t& payloadLength) {
  return DecodeWith(kKind4Decode, record, available, raw, payload, capacity, payloadLength);
}

DecodeStatus DecodeCan(const uint8_t* record, int32_t available, uint8_t* payload, int32_t capacity,
                       int32_t& payloadLength) {
  return DecodeWith(kCanDecode, record, available, false, payload, capacity, payloadLength);
}

int32_t LinkKindOfRecord(uint8_t recordType) {
  if (recordType <= 0x1C) return kind::kSip;
  if (recordType <= 0x2E) return kind::kJ1939;
  if (recordType <= 0x39) return kind::kJ1708;
  if (recordType <= 0x48) return kind::kKind4;
  if (recordType <= 0x6C) return kind::kCan;
  return 0;
}

bool IsUnsolicitedRecord(uint8_t recordType) {
  switch (recordType) {
    case kRecordBatch:
    case kRecordTransmitDone:
    case kRecordJ1939Message:
    case kRecordJ1708Message:
    case kRecordKind4Message:
    case kRecordCanExtendedMessage:
    case kRecordCanStandardMessage:
      return true;
    default:
      return false;
  }
}

DecodeStatus DecodeRecord(const uint8_t* record, int32_t available, uint8_t j1708Mode,
                          int32_t& linkKind, uint8_t* payload, int32_t capacity,
                          int32_t& payloadLength) {
  if (record == nullptr || available < 1) return DecodeStatus::kMalformed;
  linkKind = LinkKindOfRecord(record[0]);
  const bool raw = j1708Mode != 0;
  switch (linkKind) {
    case kind::kSip:
      return DecodeSip(record, available, payload, capacity, payloadLength);
    case kind::kJ1939:
      return DecodeJ1939(record, available, payload, capacity, payloadLength);
    case kind::kJ1708:
      return DecodeJ1708(record, available, raw, payload, capacity, payloadLength);
    case kind::kKind4:
      return DecodeKind4(record, available, raw, payload, capacity, payloadLength);
    case kind::kCan:
      return DecodeCan(record, available, payload, capacity, payloadLength);
    default:
      return DecodeStatus::kUnknownType;
  }
}

}  // namespace zel
