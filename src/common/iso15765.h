#pragma once
// The protocol "ISO15765" (ISO-TP on the adapter's CAN link) as clients of the later API
// revisions see it: the message layout of RP1210_SendMessage and RP1210_ReadMessage, the
// entries of its commands, and the codes of its indications. The library checks what a
// client gives; the server's ISO-TP engine (server/core/isotp) reads and writes the same bytes.
//
// A message (sent, and read after its prefix):
//   0     CAN type: 0 11-bit, 1 29-bit, 2 11-bit + extended address, 3 29-bit + extended
//         address, 4 11-bit mixed addressing (the address byte is the first data byte on
//         the bus, as for 2)
//   1..4  CAN identifier, most significant byte first (00 00 07 E0)
//   5     extended address (any value when the type has none)
//   6..   0 to 4095 data bytes
// A read gives a 4-byte time stamp (most significant byte first), the echo byte when echo
// is on, the indication byte, then a message. Examples (hex):
//   send  00 00 00 07 E0 00 22 F1 90            ReadDataByIdentifier F190 to 7E0
//   read  00 00 12 34 00 00 00 07 E8 00 62 F1 90 ...   the answer from 7E8
//   read  00 00 12 30 02 00 00 00 07 E8 00            First Frame indication
//   read  00 00 12 40 01 00 00 00 07 E0 00 00         confirmation of the send, N_OK
//   read  00 00 13 00 03 00 00 00 07 E8 00 04         receive error N_WRONG_SN

#include <cstdint>

namespace zel::iso15765 {

// CAN types (byte 0 of a message, a filter entry and a flow-control entry).
inline constexpr uint8_t kStandard = 0;
inline constexpr uint8_t kExtended = 1;
inline constexpr uint8_t kStandardExtendedAddress = 2;
inline constexpr uint8_t kExtendedExtendedAddress = 3;
inline constexpr uint8_t kStandardMixed = 4;
inline constexpr uint8_t kLastType = 4;

constexpr bool IsValidType(uint8_t type) { return type <= kLastType; }
constexpr bool Is29Bit(uint8_t type) { return type == kExtended || type == kExtendedExtendedAddress; }
// The types whose first data byte on the bus is the address byte.
constexpr bool HasAddressByte(uint8_t type) {
  return type == kStandardExtendedAddress || type == kExtendedExtendedAddress ||
         type == kStandardMixed;
}

// Indication byte of a read.
inline constexpr uint8_t kActualMessage = 0;
inline constexpr uint8_t kConfirm = 1;
inline constexpr uint8_t kFirstFrameIndication = 2;
inline constexpr uint8_t kReceiveErrorIndication = 3;

// N_Result codes: the byte after the extended address of a confirmation or a receive error.
inline constexpr uint8_t kNOk = 0;
inline constexpr uint8_t kNTimeoutA = 1;
inline constexpr uint8_t kNTimeoutBs = 2;
inline constexpr uint8_t kNTimeoutCr = 3;
inline constexpr uint8_t kNWrongSn = 4;
inline constexpr uint8_t kNInvalidFs = 5;
inline constexpr uint8_t kNUnexpectedPdu = 6;
inline constexpr uint8_t kNWftOverrun = 7;
inline constexpr uint8_t kNBufferOverflow = 8;
inline constexpr uint8_t kNError = 9;

// Sizes.
inline constexpr uint32_t kHeaderSize = 6;  // type, identifier, extended address
inline constexpr uint32_t kMaxDataLength = 4095;
inline constexpr uint32_t kMaxMessageSize = kHeaderSize + kMaxDataLength;

// Filter entry (command 9), 11 bytes: type, mask[4] (most significant byte first),
// address mask, header[4], address header. A message passes when (id & mask) == (header &
// mask), its type is the entry's, and for the types with an address byte also
// (address & address mask) == (address header & address mask).
inline constexpr uint32_t kFilterEntrySize = 11;
// Flow-control entry (command 34), 15 bytes: type, incoming identifier[4], incoming
// address, outgoing identifier[4], outgoing address, block size, STmin, STmin for sending
// (u16, least significant byte first; 0xFFFF: the receiver's STmin).
inline constexpr uint32_t kFlowControlEntrySize = 15;
inline constexpr uint16_t kStminTxFromReceiver = 0xFFFF;

// Pieces of a long message in the library's records (ZEL_OutBuf and ZEL_InputQ%2.2d hold
// records of at most 2000 bytes): the server request's piece byte of a send, the first
// payload byte of every input record of an "ISO15765" client (the library takes it off).
// A piece that comes out of order (a middle or last piece without a first) is dropped; a
// first piece or a whole message drops what was being put together.
inline constexpr uint8_t kPieceWhole = 0;  // the record holds the whole message
inline constexpr uint8_t kPieceMore = 1;   // a middle piece
inline constexpr uint8_t kPieceFirst = 2;  // the first piece of a message in pieces
inline constexpr uint8_t kPieceLast = 3;   // the last piece

}  // namespace zel::iso15765
