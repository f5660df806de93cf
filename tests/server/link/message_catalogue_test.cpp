// The message catalogue: encoders and decoders against worked bytes, the J1708 sequence
// counter, and the bounds of every count taken from a record.

#include "server/link/message_catalogue.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/frame_checksum.h"
#include "server/link/link_test_support.h"

namespace zel {
namespace {

using test::Bytes;
using test::Hex;

// Each checksum brings the sum of the bytes plus itself to a multiple of 256: 0x0B + 0x00 + 0xF5 =
// 0x100 and 0xFF + 0xFF + 0x02 = 0x200. The empty input gives 0.
TEST(FrameChecksumTest, WorkedExamples) {
  struct Case {
    const char* bytes;
    uint8_t checksum;
  } cases[] = {{"02", 0xFE}, {"0B 00", 0xF5}, {"0B 02", 0xF3}, {"0E FF", 0xF3},
               {"", 0x00},   {"80 01", 0x7F}, {"FF FF", 0x02}};
  for (const Case& c : cases) {
    const Bytes b = Hex(c.bytes);
    EXPECT_EQ(FrameChecksum(b.data(), b.size()), c.checksum) << c.bytes;
  }
}

// One encoder case: link kind, message code, the client's data in hex, the J1708 mode, and the
// body expected in place of the data.
struct EncodeCase {
  const char* what;
  int32_t kind;
  uint16_t code;
  const char* data;
  uint8_t j1708Mode;
  const char* body;  // nullptr: the encoder refuses
};

// J1708 transmits are left out here: they carry the sequence counter (tested below).
const EncodeCase kEncodeCases[] = {
    {"SIP code and data", 1, 9, "04", 0, "09 04"},
    {"SIP code and data, none", 1, 1, "", 0, "01"},
    {"SIP code alone ignores data", 1, 2, "AA BB", 0, "02"},
    {"SIP status query", 1, 5, "", 0, "05"},
    {"SIP firmware record gets its total length", 1, 4, "02 00 10 00 AA BB 99", 0,
     "04 07 02 00 10 00 AA BB 99"},
    {"SIP boot record", 1, 23, "00 00 00 01 FF", 0, "17 05 00 00 00 01 FF"},
    {"SIP firmware record without data", 1, 4, "", 0, nullptr},
    {"SIP takes the whole code", 1, 0x0102, "", 0, nullptr},
    {"SIP code 3 is not listed", 1, 3, "", 0, nullptr},
    {"SIP code 31", 1, 31, "", 0, nullptr},
    {"J1708 open", 2, 0x08, "11 22", 0, "08 71 00 00"},
    {"J1708 close", 2, 0x90, "", 0, "08 70 00 00"},
    {"J1708 info", 2, 0x34, "", 0, "34"},
    {"J1708 setting", 2, 0x38, "05 06", 0, "38 05 06"},
    {"J1708 setting too short", 2, 0x38, "05", 0, nullptr},
    {"J1708 filter add", 2, 0x82, "80 81", 0, "39 02 02 80 81"},
    {"J1708 filter pass all", 2, 0x80, "", 0, "39 00 00"},
    {"Kind4 open", 4, 0x08, "", 0, "08 72 00 00"},
    {"Kind4 close", 4, 0x90, "", 0, "08 70 00 00"},
    {"Kind4 transmit, checksum added", 4, 0x40, "80 01", 0, "40 03 00 80 01 7F"},
    {"Kind4 transmit, raw", 4, 0x40, "80 01 7F", 1, "40 03 00 80 01 7F"},
    {"Kind4 filter set", 4, 0x83, "01 00", 0, "48 02 03 01 00"},
    {"J1939 open", 3, 0x08, "", 0, "08 43 01 2F"},
    {"J1939 close", 3, 0x90, "", 0, "08 03 00 00"},
    {"J1939 packetizing", 3, 0x28, "01", 0, "28 01"},
    {"J1939 packetizing without data", 3, 0x28, "", 0, nullptr},
    {"J1939 protect address", 3, 0x2A, "80 01 02 03 04 05 06 07 08 00", 0,
     "2A 80 01 02 03 04 05 06 07 08"},
    {"J1939 protect address short", 3, 0x2A, "80 01 02 03 04 05 06 07", 0, nullptr},
    {"J1939 filter add", 3, 0x82, "01 00 EF 00 00 00 00", 0, "2E 07 02 01 00 EF 00 00 00 00"},
    {"J1939 transmit, four FF", 3, 0x20, "00 EF 00 06 F9 17 11 22 33 44 FF FF FF FF", 0,
     "20 0B 60 00 EF 00 06 F9 17 11 22 33 44 FF"},
    {"J1939 transmit, all data equal: 7 dropped", 3, 0x20,
     "00 EF 00 06 F9 17 55 55 55 55 55 55 55 55", 0, "20 07 E0 00 EF 00 06 F9 17 55"},
    {"J1939 transmit, one byte equal to the last header byte", 3, 0x20, "00 EF 00 06 F9 17 17", 0,
     "20 06 20 00 EF 00 06 F9 17"},
    {"J1939 transmit, code bits 12..15", 3, 0x3020, "00 EF 00 06 F9 17 01", 0,
     "20 07 06 00 EF 00 06 F9 17 01"},
    {"J1939 transmit, header only", 3, 0x20, "00 EF 00 06 F9", 0, "20 05 00 00 EF 00 06 F9"},
    {"CAN open, 29-bit", 7, 0x08, "01 1C", 0, "08 33 01 1C"},
    {"CAN open, 11-bit", 8, 0x08, "01 1C", 0, "08 23 01 1C"},
    {"CAN open, plain", 5, 0x08, "01 1C", 0, "08 23 01 1C"},
    {"CAN open without bit timing", 7, 0x08, "01", 0, nullptr},
    {"CAN close", 7, 0x90, "", 0, "08 03 00 00"},
    {"CAN transmit, 29-bit", 7, 0x60, "01 12 34 56 78 AA", 0, "60 05 00 78 56 34 12 AA"},
    {"CAN transmit, 11-bit", 8, 0x61, "00 01 23 BB CC", 0, "61 04 00 23 01 BB CC"},
    {"CAN transmit without whole identifier", 7, 0x60, "01 12 34 56", 0, nullptr},
    {"CAN filter discard all", 5, 0x81, "", 0, "6C 00 01"},
    {"CAN bit timing query", 5, 0x6B, "", 0, "6B"},
    {"CAN set bit timing", 5, 0x6A, "01 1C", 0, "6A 01 1C"},
    {"link kind 6", 6, 0x08, "", 0, nullptr},
    {"link kind 0", 0, 0x08, "", 0, nullptr},
    {"unknown J1939 code", 3, 0x21, "", 0, nullptr},
};

// EncodeMessage rewrites the buffer in place. The client's data goes in, and the body and its new
// length come out, so each case first copies its data into a frame-sized buffer.
TEST(MessageCatalogueTest, EncodesWorkedBodies) {
  for (const EncodeCase& c : kEncodeCases) {
    uint8_t buffer[kFrameBufferSize];
    const Bytes data = Hex(c.data);
    std::memcpy(buffer, data.data(), data.size());
    int32_t length = static_cast<int32_t>(data.size());
    // A fresh sequence for each case keeps the J1708 counter out of these results.
    J1708Sequence sequence;
    const bool ok = EncodeMessage(c.kind, c.code, buffer, length, c.j1708Mode, sequence);
    if (c.body == nullptr) {
      EXPECT_FALSE(ok) << c.what;
      // A refused message leaves buffer and length as they were.
      EXPECT_EQ(length, static_cast<int32_t>(data.size())) << c.what;
      // Only the first data.size() bytes are compared, because the rest of the buffer was never
      // filled.
      EXPECT_EQ(Bytes(buffer, buffer + data.size()), data) << c.what;
      continue;
    }
    ASSERT_TRUE(ok) << c.what;
    // A body can be shorter than its data (SIP code 2 drops AA BB) or longer (SIP code 4 gains a
    // length byte), so the comparison uses the length the encoder wrote back.
    EXPECT_EQ(Bytes(buffer, buffer + length), Hex(c.body)) << c.what;
  }
}

// Each encoder checks that the body fits before writing anything. The J1708 case also shows that
// this check comes before a sequence number is taken.
TEST(MessageCatalogueTest, RefusesBodiesBeyondTheFrameBuffer) {
  uint8_t buffer[kFrameBufferSize] = {};
  int32_t length = kFrameBufferSize - 3;  // 4093 + 4 body bytes would not fit
  J1708Sequence sequence;
  EXPECT_FALSE(EncodeJ1708(0x30, buffer, length, false, sequence));
  EXPECT_EQ(sequence.Peek(), 0) << "a refused body uses up no number";
  // Lengths outside 0..kFrameBufferSize are refused whatever the code: one past the end here, and
  // a negative length next.
  length = kFrameBufferSize + 1;
  EXPECT_FALSE(EncodeSip(1, buffer, length));
  length = -1;
  EXPECT_FALSE(EncodeSip(1, buffer, length));
}

TEST(MessageCatalogueTest, J1708TransmitCarriesTheSequenceAndItsChecksum) {
  // Priority 0B, message 80 01: the same body whether the server adds the checksum (mode 0)
  // or the client's message carries it (mode 1); only the sequence moves on.
  J1708Sequence sequence;
  uint8_t buffer[kFrameBufferSize] = {0x0B, 0x80, 0x01};
  int32_t length = 3;
  ASSERT_TRUE(EncodeMessage(2, 0x30, buffer, length, 0, sequence));
  // The third body byte is the sequence number: 00 here and 01 in the second encode. The trailing
  // 7F closes 80 01 under the checksum rule, since 0x80 + 0x01 + 0x7F = 0x100.
  EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x30, 0x04, 0x00, 0x03, 0x80, 0x01, 0x7F}));

  const uint8_t raw[] = {0x0B, 0x80, 0x01, 0x7F};
  std::memcpy(buffer, raw, sizeof raw);
  length = 4;
  // Mode 1 takes the 7F as already supplied, so the body matches the mode 0 body except for the
  // sequence byte.
  ASSERT_TRUE(EncodeMessage(2, 0x30, buffer, length, 1, sequence));
  EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x30, 0x04, 0x01, 0x03, 0x80, 0x01, 0x7F}));

  // Without even a priority byte there is nothing to send, and no number is used up.
  length = 0;
  EXPECT_FALSE(EncodeJ1708(0x30, buffer, length, false, sequence));
  // Two bodies were encoded above, so the next number to hand out is 2.
  EXPECT_EQ(sequence.Peek(), 2);
}

// Seventy encodes cross the wrap twice, at i = 32 and i = 64, where the expected number i % 32
// returns to 0.
TEST(MessageCatalogueTest, J1708SequenceRunsFrom0To31AndWraps) {
  J1708Sequence sequence;
  for (int i = 0; i < 70; ++i) {
    uint8_t buffer[kFrameBufferSize] = {0x03, 0x80};
    int32_t length = 2;
    ASSERT_TRUE(EncodeJ1708(0x30, buffer, length, true, sequence));
    EXPECT_EQ(buffer[2], i % 32) << i;
  }
}

// One decoder case: the received record in hex, the J1708 mode, and the status, link kind and
// payload that DecodeRecord should give.
struct DecodeCase {
  const char* what;
  const char* record;
  uint8_t j1708Mode;
  DecodeStatus status;
  int32_t kind;
  const char* payload;
};

// Every case, including the unknown and malformed ones, expects a kind, so kind is written even
// when decoding fails. Repeats sit in the top three bits of the length word: in 20 03 60, the word
// 0x6003 means three bytes plus three repeats of the last byte, giving 0A 0B 0C 0C 0C 0C.
const DecodeCase kDecodeCases[] = {
    {"adapter status", "03 41 01 04 02 1A 03 01", 0, DecodeStatus::kDecoded, 1,
     "41 01 04 02 1A 03 01"},
    {"acknowledge", "06 F9", 0, DecodeStatus::kDecoded, 1, ""},
    {"error record", "0E FF", 0, DecodeStatus::kDecoded, 1, ""},
    {"link status", "0B 02 F3", 0, DecodeStatus::kDecoded, 1, "02"},
    {"download status keeps type and checksum", "10 00 F0", 0, DecodeStatus::kDecoded, 1,
     "10 00 F0"},
    {"bus status", "12 31 BD", 0, DecodeStatus::kDecoded, 1, "31"},
    {"counted answer", "14 03 AA BB CC 00", 0, DecodeStatus::kDecoded, 1, "AA BB CC"},
    {"serial number", "19 00 12 AB FF", 0, DecodeStatus::kDecoded, 1, "00 12 AB FF"},
    {"confirmation is not decoded alone", "15 30 00", 0, DecodeStatus::kUnknownType, 1, ""},
    {"J1939 message with repeats", "20 03 60 0A 0B 0C", 0, DecodeStatus::kDecoded, 3,
     "0A 0B 0C 0C 0C 0C"},
    {"J1939 address", "2C 80", 0, DecodeStatus::kDecoded, 3, "80"},
    {"J1939 range, unknown type", "21 00 00", 0, DecodeStatus::kUnknownType, 3, ""},
    {"J1708 message, checksum flag", "30 03 10 00 80 01 00", 0, DecodeStatus::kDecoded, 2,
     "80 01 7F"},
    {"J1708 message, checksum flag, raw", "30 03 10 00 80 01 00", 1, DecodeStatus::kDecoded, 2,
     "80 01 7F"},
    {"J1708 message without flag, mode 0: nothing", "30 04 00 00 80 01 7F", 0,
     DecodeStatus::kDecoded, 2, ""},
    {"J1708 message without flag, raw: the bytes carried", "30 04 00 00 80 01 7F", 1,
     DecodeStatus::kDecoded, 2, "80 01 7F"},
    {"J1708 message with repeats then checksum", "30 03 30 00 80 01", 0, DecodeStatus::kDecoded, 2,
     "80 01 01 7E"},
    {"J1708 count 0 carries nothing", "30 00 00", 1, DecodeStatus::kDecoded, 2, ""},
    {"Kind4 message, checksum flag", "40 02 10 80 01", 0, DecodeStatus::kDecoded, 4, "80 01 7F"},
    {"Kind4 message without flag, mode 0", "40 02 00 80 01", 0, DecodeStatus::kDecoded, 4, ""},
    {"Kind4 message without flag, raw", "40 02 00 80 01", 1, DecodeStatus::kDecoded, 4, "80 01"},
    {"CAN 29-bit", "60 05 00 78 56 34 12 AA", 0, DecodeStatus::kDecoded, 5, "01 78 56 34 12 AA"},
    {"CAN 11-bit, nothing carried, repeats ignored", "61 00 A0", 0, DecodeStatus::kDecoded, 5,
     "00"},
    {"CAN bit timing", "6A 01 1C", 0, DecodeStatus::kDecoded, 5, "01 1C"},
    {"beyond the decoders", "6D 00", 0, DecodeStatus::kUnknownType, 0, ""},
    // Counts that run past what was received.
    {"status too short", "03 41 01 04", 0, DecodeStatus::kMalformed, 1, ""},
    {"counted answer too short", "14 09 AA BB", 0, DecodeStatus::kMalformed, 1, ""},
    {"J1939 message longer than the record", "20 0A 00 01 02 03", 0, DecodeStatus::kMalformed, 3,
     ""},
    {"message record without its length word", "20 03", 0, DecodeStatus::kMalformed, 3, ""},
    {"J1708 message longer than the record", "30 09 10 00 80", 0, DecodeStatus::kMalformed, 2, ""},
    {"information area too short", "35 01 02 03", 0, DecodeStatus::kMalformed, 2, ""},
};

TEST(MessageCatalogueTest, DecodesWorkedRecords) {
  for (const DecodeCase& c : kDecodeCases) {
    const Bytes record = Hex(c.record);
    uint8_t payload[kFrameBufferSize];
    // Both outputs start at -1 so the checks can tell what DecodeRecord wrote. On any status other
    // than kDecoded, length must still be -1.
    int32_t kind = -1;
    int32_t length = -1;
    const DecodeStatus status = DecodeRecord(record.data(), static_cast<int32_t>(record.size()),
                                             c.j1708Mode, kind, payload, kFrameBufferSize, length);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    if (status == DecodeStatus::kDecoded) {
      EXPECT_EQ(Bytes(payload, payload + length), Hex(c.payload)) << c.what;
    } else {
      EXPECT_EQ(length, -1) << c.what << ": no length written";
    }
  }
}

// These four record types carry a fixed 32-byte area. The 34-byte record holds the type, bytes
// 1..32 and one trailing zero, and the payload must be exactly bytes 1..32, so anything past the
// area is dropped.
TEST(MessageCatalogueTest, InformationAreasAre32Bytes) {
  for (uint8_t type : {0x25, 0x35, 0x45, 0x66}) {
    Bytes record(34, 0);
    record[0] = type;
    for (int i = 1; i <= 32; ++i) record[i] = static_cast<uint8_t>(i);
    uint8_t payload[kFrameBufferSize];
    int32_t kind = 0;
    int32_t length = 0;
    ASSERT_EQ(DecodeRecord(record.data(), 34, 0, kind, payload, kFrameBufferSize, length),
              DecodeStatus::kDecoded);
    EXPECT_EQ(Bytes(payload, payload + length), Bytes(record.begin() + 1, record.begin() + 33));
  }
}

TEST(MessageCatalogueTest, PayloadNeverExceedsItsBuffer) {
  // A Kind4 record filling a whole frame, with 7 repeats and the checksum flag, would decode
  // to more than the payload buffer holds.
  Bytes record(kFrameBufferSize, 0x55);
  record[0] = 0x40;
  // The length word is 4093 (kFrameBufferSize - 3, every byte after the 3-byte header), plus the
  // checksum flag 0x1000 and 7 repeats in bits 13..15. That decodes to 4093 + 7 + 1 = 4101 bytes,
  // five more than the 4096-byte capacity.
  PutU16(record.data() + 1, static_cast<uint16_t>((kFrameBufferSize - 3) | 0x1000 | (7 << 13)));
  // Sixteen guard bytes of 0xEE beyond the capacity given to the decoder show whether it wrote
  // past that capacity.
  Bytes payload(kFrameBufferSize + 16, 0xEE);
  int32_t kind = 0;
  int32_t length = -1;
  EXPECT_EQ(DecodeRecord(record.data(), kFrameBufferSize, 0, kind, payload.data(), kFrameBufferSize,
                         length),
            DecodeStatus::kMalformed);
  EXPECT_EQ(payload[kFrameBufferSize], 0xEE);
  // Without the repeats it fits and decodes.
  PutU16(record.data() + 1, static_cast<uint16_t>((kFrameBufferSize - 4) | 0x1000));
  EXPECT_EQ(DecodeRecord(record.data(), kFrameBufferSize, 0, kind, payload.data(), kFrameBufferSize,
                         length),
            DecodeStatus::kDecoded);
  // A count of 4092 plus the added checksum gives 4093 payload bytes, and the record's last byte
  // is left unread.
  EXPECT_EQ(length, kFrameBufferSize - 3);
  EXPECT_EQ(payload[kFrameBufferSize], 0xEE);
}

}  // namespace
}  // namespace zel
