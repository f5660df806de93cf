#pragma once
// The adapter message catalogue: five encoders that turn (link kind, message code, data)
// into a frame body, and five decoders that turn a received record into the payload handed
// to the controller. Coders are pure functions apart from the J1708 sequence they are handed
// (AdapterLinkState); they do no I/O. Worked bytes (hex):
//
//   J1708 transmit, priority 0B, message 80 01, j1708Mode 0, sequence s
//                                      -> 30 04 s 03 80 01 7F
//   J1939 transmit, header h0..h5, data 11 22 33 44 FF FF FF FF
//                                      -> 20 0B 60 h0..h5 11 22 33 44 FF   (3 FF dropped, k 3)
//   CAN transmit 0x60 of 01 12 34 56 78 AA  -> 60 05 00 78 56 34 12 AA
//   CAN filter sub 1 (code 0x81)       -> 6C 00 01
//   record 20 03 60 A B C              -> payload A B C C C C (3 carried, 3 repeats)
//   record 10 00 F0                    -> payload 10 00 F0
//
// Every count taken from a record is checked against the bytes received and the payload
// buffer: a record that claims more than it carries decodes as kMalformed, never read past.

#include <cstdint>

#include "server/link/adapter_link_state.h"
#include "server/link/record_types.h"

namespace zel {

// Size of every frame, reply and payload buffer of the adapter link.
inline constexpr int32_t kFrameBufferSize = 4096;

// Bits of the length word at offset 1 of received message records.
inline constexpr uint16_t kLengthChecksumFlag = 0x1000;  // J1708 and Kind4: append checksum
inline constexpr int kLengthRepeatShift = 13;            // bits 13..15: repeat count

// Outcome of a decoder.
enum class DecodeStatus : uint8_t {
  kDecoded,      // payload and length written
  kUnknownType,  // record type not in the decoder's table; nothing written
  kMalformed,    // counts run past the record or the payload buffer; nothing to hand on
};

// Encoders. On entry `buffer` holds `length` data bytes and has room for kFrameBufferSize
// bytes; on success it holds the frame body and `length` its size. They fail, leaving buffer
// and length unchanged, for a code they do not list, for data too short for the body (for
// example a CAN transmit without a whole identifier) or a body beyond kFrameBufferSize.
bool EncodeSip(uint16_t code, uint8_t* buffer, int32_t& length);
// raw: the client's J1708 messages already carry their checksum (j1708Mode nonzero).
// The transmit message stamps the number `sequence` gives and advances it.
bool EncodeJ1708(uint16_t code, uint8_t* buffer, int32_t& length, bool raw,
                 J1708Sequence& sequence);
bool EncodeJ1939(uint16_t code, uint8_t* buffer, int32_t& length);
bool EncodeKind4(uint16_t code, uint8_t* buffer, int32_t& length, bool raw);
// variant: 0 for 29-bit identifiers (link kind 7), 1 for 11-bit (8), 3 for plain CAN (5).
bool EncodeCan(uint16_t code, uint8_t* buffer, int32_t& length, int variant);

// Encoder dispatch by link kind (1 SIP, 2 J1708, 3 J1939, 4 Kind4, 5/7/8 CAN); any other
// kind fails. j1708Mode is read for J1708 and Kind4 only, the sequence for J1708 transmit.
bool EncodeMessage(int32_t linkKind, uint16_t code, uint8_t* buffer, int32_t& length,
                   uint8_t j1708Mode, J1708Sequence& sequence);

// Decoders. `record` starts with the record type and `available` bytes of it may be read;
// the payload goes to `payload` (room for `capacity` bytes) and its size to `payloadLength`.
DecodeStatus DecodeSip(const uint8_t* record, int32_t available, uint8_t* payload, int32_t capacity,
                       int32_t& payloadLength);
DecodeStatus DecodeJ1939(const uint8_t* record, int32_t available, uint8_t* payload,
                         int32_t capacity, int32_t& payloadLength);
DecodeStatus DecodeJ1708(const uint8_t* record, int32_t available, bool raw, uint8_t* payload,
                         int32_t capacity, int32_t& payloadLength);
DecodeStatus DecodeKind4(const uint8_t* record, int32_t available, bool raw, uint8_t* payload,
                         int32_t capacity, int32_t& payloadLength);
DecodeStatus DecodeCan(const uint8_t* record, int32_t available, uint8_t* payload, int32_t capacity,
                       int32_t& payloadLength);

// Link kind of a record type: 1 for 0x00..0x1C, 3 for 0x1D..0x2E, 2 for 0x2F..0x39,
// 4 for 0x3A..0x48, 5 for 0x49..0x6C, 0 (no decoder) above.
int32_t LinkKindOfRecord(uint8_t recordType);

// True for the record types the adapter sends of its own accord, never as the reply to a
// request: batches of received traffic, transmit confirmations, single vehicle messages
// (0x20 J1939, 0x30 J1708, 0x40 Kind4, 0x60 and 0x61 CAN).
bool IsUnsolicitedRecord(uint8_t recordType);

// Decoder dispatch by record type. `linkKind` is set from the type's range even when the
// decoder then rejects the record; a type above 0x6C gives kUnknownType and link kind 0.
// An empty record (available < 1) is kMalformed.
DecodeStatus DecodeRecord(const uint8_t* record, int32_t available, uint8_t j1708Mode,
                          int32_t& linkKind, uint8_t* payload, int32_t capacity,
                          int32_t& payloadLength);

}  // namespace zel
