#include "server/link/frame_link.h"

#include <cstring>

namespace zel {

FrameLink::FrameLink(FrameSink& owner, const uint8_t* j1708Mode, const char* portName)
    : FrameLink(owner, j1708Mode, portName, SystemPortFactory()) {}

FrameLink::FrameLink(FrameSink& owner, const uint8_t* j1708Mode, const char* portName,
                     PortFactory& factory)
    : owner(owner), j1708Mode(j1708Mode) {
  channel = std::make_unique<FrameChannel>(*this, portName, factory);
}

FrameLink::~FrameLink() = default;

uint8_t FrameLink::J1708Mode() const {
  // The byte lives in shared memory and other processes change it at any time.
  return j1708Mode == nullptr ? 0 : *static_cast<const volatile uint8_t*>(j1708Mode);
}

bool FrameLink::EncodeInto(int32_t kind, uint16_t code, const uint8_t* data, int32_t length,
                           uint8_t* frame, int32_t& bodyLength) const {
  if (length < 0 || length > kFrameBufferSize || (length > 0 && data == nullptr)) return false;
  if (length > 0) std::memcpy(frame, data, static_cast<size_t>(length));
  bodyLength = length;
  return EncodeMessage(kind, code, frame, bodyLength, J1708Mode());
}

bool FrameLink::Send(int32_t kind, uint16_t code, const uint8_t* data, int32_t length) {
  uint8_t frame[kFrameBufferSize];
  int32_t bodyLength = 0;
  if (!EncodeInto(kind, code, data, length, frame, bodyLength)) return false;
  return channel->WriteFrame(frame, bodyLength) == bodyLength;
}

int32_t FrameLink::Transact(int32_t kind, uint16_t code, uint8_t* data, int32_t length,
                            int32_t capacity) {
  uint8_t frame[kFrameBufferSize];
  int32_t bodyLength = 0;
  if (!EncodeInto(kind, code, data, length, frame, bodyLength)) return 0;

  uint8_t reply[kFrameBufferSize];
  const int32_t received = channel->Exchange(frame, reply, bodyLength);
  if (received <= 0) return 0;
  if (reply[0] == kRecordLinkStatus) return 0;
  if (reply[0] == kRecordAck) return 1;

  // The reply is unframed before it is decoded: decoded as read, every doubled 0x10 would
  // shift the payload. A reply that fails its checksum is not decoded. The payload goes to
  // the caller only when it fits the caller's buffer.
  uint8_t unframed[kFrameBufferSize];
  const int32_t frameLength = FrameChannel::Unframe(reply, received, unframed);
  if (frameLength < 0) return received;
  uint8_t payload[kFrameBufferSize];
  int32_t replyKind = 0;
  int32_t payloadLength = 0;
  const DecodeStatus status =
      Decode(unframed, frameLength, replyKind, payload, kFrameBufferSize, payloadLength);
  if (status != DecodeStatus::kDecoded || payloadLength > capacity ||
      (payloadLength > 0 && data == nullptr)) {
    return received;
  }
  if (payloadLength > 0) std::memcpy(data, payload, static_cast<size_t>(payloadLength));
  return payloadLength;
}

void FrameLink::Redetect() {
  if (Port* port = channel->GetPort()) port->Redetect();
}

DecodeStatus FrameLink::Decode(const uint8_t* record, int32_t available, int32_t& kind,
                               uint8_t* payload, int32_t capacity, int32_t& payloadLength) const {
  return DecodeRecord(record, available, J1708Mode(), kind, payload, capacity, payloadLength);
}

void FrameLink::Deliver(int32_t kind, int16_t recordType, uint8_t* payload, int32_t length,
                        bool last) {
  owner.OnFrame(kind, recordType, payload, length, last);
}

}  // namespace zel
