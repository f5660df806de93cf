#include "ipc/server_request.h"

#include <cstring>

namespace zel {

ServerRequest::ServerRequest() { std::memset(bytes_, 0, sizeof bytes_); }

bool ServerRequest::Build(int16_t code, uint8_t clientIndex, uint8_t waitFlag,
                          uint32_t parameter, const void* payload, uint16_t length) {
  if (length > kMaxPayloadLength || (length != 0 && payload == nullptr)) return false;
  std::memset(bytes_, 0, kRecordHeaderSize);
  PutI16(bytes_ + 2, static_cast<int16_t>(code));
  bytes_[4] = clientIndex;
  bytes_[5] = waitFlag;
  PutU32(bytes_ + 8, parameter);
  if (length != 0) std::memcpy(bytes_ + kRecordHeaderSize, payload, length);
  PutU16(bytes_, length);
  return true;
}

bool ServerRequest::IsValid(uint32_t takenBytes) const {
  return takenBytes >= kRecordHeaderSize && takenBytes <= kMaxRecordSize && takenBytes == Size();
}

int16_t ServerRequest::Code() const { return GetI16(bytes_ + 2); }

uint32_t ServerRequest::Parameter() const { return GetU32(bytes_ + 8); }

InputRecord::InputRecord() { std::memset(bytes_, 0, sizeof bytes_); }

bool InputRecord::Build(uint8_t clientIndex, uint32_t timeStamp, int echo, const void* message,
                        uint16_t length) {
  const uint32_t prefix = kTimeStampSize + (echo >= 0 ? 1 : 0);
  if (prefix + length > kMaxPayloadLength || (length != 0 && message == nullptr)) return false;
  std::memset(bytes_, 0, kRecordHeaderSize);
  bytes_[4] = clientIndex;
  uint8_t* payload = bytes_ + kRecordHeaderSize;
  PutU32Be(payload, timeStamp);
  if (echo >= 0) payload[kTimeStampSize] = echo != 0 ? 1 : 0;
  if (length != 0) std::memcpy(payload + prefix, message, length);
  PutU16(bytes_, static_cast<uint16_t>(prefix + length));
  return true;
}

}  // namespace zel
