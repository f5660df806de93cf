/*
 * Fills and reads fixed 2000-byte record buffers: ServerRequest sets and reads the header fields
 * of a client request, and InputRecord builds the record the server queues for one client, with a
 * time-stamp prefix. Each Build checks its sizes before it touches the buffer, so a refused call
 * leaves the record unchanged.
 */
#include "ipc/server_request.h"

#include <cstring>

namespace zel {

ServerRequest::ServerRequest() { std::memset(bytes_, 0, sizeof bytes_); }

bool ServerRequest::Build(int16_t code, uint8_t clientIndex, uint8_t waitFlag, uint32_t parameter,
                          const void* payload, uint16_t length) {
  if (length > kMaxPayloadLength || (length != 0 && payload == nullptr)) return false;
  // Only the header is cleared, so the piece and reserved bytes return to 0; payload bytes past
  // the new length may keep earlier contents.
  std::memset(bytes_, 0, kRecordHeaderSize);
  SetCode(code);
  SetClientIndex(clientIndex);
  SetWaitFlag(waitFlag);
  SetParameter(parameter);
  if (length != 0) std::memcpy(bytes_ + kRecordHeaderSize, payload, length);
  SetPayloadLength(length);
  return true;
}

bool ServerRequest::IsValid(uint32_t takenBytes) const {
  // The taken byte count must match the stored size derived from the header's own length field.
  return takenBytes >= kRecordHeaderSize && takenBytes <= kMaxRecordSize && takenBytes == Size();
}

int16_t ServerRequest::Code() const { return GetI16(bytes_ + kCodeOffset); }

uint32_t ServerRequest::Parameter() const { return GetU32(bytes_ + kParameterOffset); }

void ServerRequest::SetCode(int16_t code) { PutI16(bytes_ + kCodeOffset, code); }

void ServerRequest::SetParameter(uint32_t parameter) {
  PutU32(bytes_ + kParameterOffset, parameter);
}

void ServerRequest::SetPayloadLength(uint16_t length) { PutU16(bytes_, length); }

InputRecord::InputRecord() { std::memset(bytes_, 0, sizeof bytes_); }

bool InputRecord::Build(uint8_t clientIndex, uint32_t timeStamp, int echo, const void* message,
                        uint16_t length) {
  // Example: with echo the prefix is 5, so a 1984-byte message makes 1989 and is refused; without
  // echo, 1984 bytes still fit.
  const uint32_t prefix = kTimeStampSize + (echo >= 0 ? 1 : 0);
  if (prefix + length > kMaxPayloadLength || (length != 0 && message == nullptr)) return false;
  std::memset(bytes_, 0, kRecordHeaderSize);
  bytes_[kRecordClientIndexOffset] = clientIndex;
  uint8_t* payload = bytes_ + kRecordHeaderSize;
  PutU32Be(payload, timeStamp);
  if (echo >= 0) payload[kTimeStampSize] = echo != 0 ? 1 : 0;
  if (length != 0) std::memcpy(payload + prefix, message, length);
  PutU16(bytes_, static_cast<uint16_t>(prefix + length));
  return true;
}

}  // namespace zel
