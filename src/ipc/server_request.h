#pragma once
// ServerRequest: what a client asks of the server, as one QueueRecord (little-endian):
//   0  u16 payloadLength   0..1988
//   2  i16 requestCode     101 connect, 102 disconnect, 103 send, 104 command, 106 detach
//   4  u8  clientIndex     sender's client index, 0xFF when it has none
//   5  u8  waitFlag        1: the server signals "ZEL_CommandOkEvent%2.2d" when handled
//   6  u8  piece           103 of an "ISO15765" client: 0 whole message, 2 first piece,
//                          1 middle piece, 3 last piece (common/iso15765.h); else 0
//   7  1 byte reserved     0
//   8  u32 parameter       101: input-queue size; 103: notification id; 104: command number
//   12 payload
// Example: a detach of client 2 is the 12 bytes 00 00 6A 00 02 00 00 00 00 00 00 00.
//
// InputRecord: a received message for one client in "ZEL_InputQ%2.2d": payloadLength at 0,
// the receiving clientIndex at 4, other header bytes 0; the payload is a 4-byte time stamp
// (ms since the client's connectTime, most significant byte first), then, only for clients
// that asked for echo, one byte (1: echo of its own transmission), then the message.
// Example: client 1, stamp 0x00010203, no echo, message AA BB:
//   06 00 00 00 01 00 00 00 00 00 00 00 | 00 01 02 03 AA BB

#include <cstdint>

#include "ipc/queue_record.h"

namespace zel {

// The request codes of a record's header (offset 2). A command record carries its command
// number in the parameter field; its code is kCommand.
namespace request {
inline constexpr int16_t kConnect = 101;
inline constexpr int16_t kDisconnect = 102;
inline constexpr int16_t kSend = 103;
inline constexpr int16_t kCommand = 104;
inline constexpr int16_t kHardwareStatus = 105;  // answered inside the library, never queued
inline constexpr int16_t kDetach = 106;
// True for the codes above: numbers a command must not take.
constexpr bool IsRequestCode(int32_t code) { return code >= kConnect && code <= kDetach; }
}  // namespace request

constexpr uint8_t kNoClientIndex = 0xFF;

// A record in a fixed 2000-byte buffer: built by the library (or the server for its own
// commands), or filled by TakeRecord and read by the server. Never allocates.
class ServerRequest {
 public:
  // An empty record: all 2000 bytes 0.
  ServerRequest();

  // Sets the header and copies `length` payload bytes behind it. False (record unchanged)
  // when the payload is longer than 1988 bytes.
  bool Build(int16_t code, uint8_t clientIndex, uint8_t waitFlag, uint32_t parameter,
             const void* payload = nullptr, uint16_t length = 0);

  // The whole buffer, for TakeRecord; then check IsValid with its byte count.
  uint8_t* Buffer() { return bytes_; }
  // True when `takenBytes` is exactly the stored size that the header announces.
  bool IsValid(uint32_t takenBytes) const;

  const uint8_t* Data() const { return bytes_; }
  uint32_t Size() const { return RecordStoredSize(bytes_); }
  uint16_t PayloadLength() const { return RecordPayloadLength(bytes_); }
  int16_t Code() const;
  uint8_t ClientIndex() const { return bytes_[kRecordClientIndexOffset]; }
  uint8_t WaitFlag() const { return bytes_[kWaitFlagOffset]; }
  uint8_t Piece() const { return bytes_[kPieceOffset]; }
  uint32_t Parameter() const;
  const uint8_t* Payload() const { return bytes_ + kRecordHeaderSize; }

  // Single header fields, for a record filled in step by step; the payload is written
  // through MutablePayload and announced with SetPayloadLength (at most 1988).
  void SetCode(int16_t code);
  void SetClientIndex(uint8_t clientIndex) { bytes_[kRecordClientIndexOffset] = clientIndex; }
  void SetWaitFlag(uint8_t waitFlag) { bytes_[kWaitFlagOffset] = waitFlag; }
  void SetPiece(uint8_t piece) { bytes_[kPieceOffset] = piece; }
  void SetParameter(uint32_t parameter);
  void SetPayloadLength(uint16_t length);
  uint8_t* MutablePayload() { return bytes_ + kRecordHeaderSize; }

 private:
  static constexpr uint32_t kCodeOffset = 2;
  static constexpr uint32_t kWaitFlagOffset = 5;
  static constexpr uint32_t kPieceOffset = 6;
  static constexpr uint32_t kParameterOffset = 8;

  uint8_t bytes_[kMaxRecordSize];
};

constexpr uint32_t kTimeStampSize = 4;

// Builds InputRecords in a fixed 2000-byte buffer (server side).
class InputRecord {
 public:
  InputRecord();

  // `echo` < 0: the client did not ask for echo, no echo byte; 0 or 1: the echo byte. False
  // (record unchanged) when the payload would exceed 1988 bytes.
  bool Build(uint8_t clientIndex, uint32_t timeStamp, int echo, const void* message,
             uint16_t length);

  const uint8_t* Data() const { return bytes_; }
  uint32_t Size() const { return RecordStoredSize(bytes_); }

 private:
  uint8_t bytes_[kMaxRecordSize];
};

// Reading an input-record payload (client side, as GetPayload returns it).
inline uint32_t InputPayloadTimeStamp(const void* payload) { return GetU32Be(payload); }

}  // namespace zel
