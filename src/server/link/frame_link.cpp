/*
 * Encodes messages into frame bodies and sends them through the FrameChannel it owns, either
 * one-way (Send) or as a request that waits for a reply (Transact). Both copy the caller's data
 * into a local buffer and have EncodeMessage turn it into a body in place, using the block's
 * current j1708Mode byte and the process-wide J1708 sequence from the shared AdapterLinkState.
 */
#include "server/link/frame_link.h"

#include <cstring>

namespace zel {

FrameLink::FrameLink(FrameSink& sink, AdapterLinkState& state, const uint8_t* j1708Mode,
                     const char* portName)
    : FrameLink(sink, state, j1708Mode, portName, SystemPortFactory()) {}

FrameLink::FrameLink(FrameSink& sink, AdapterLinkState& state, const uint8_t* j1708Mode,
                     const char* portName, PortFactory& factory)
    : state_(state),
      channel_(std::make_unique<FrameChannel>(sink, j1708Mode, state, portName, factory)) {}

FrameLink::~FrameLink() = default;

bool FrameLink::EncodeInto(int32_t kind, uint16_t code, const uint8_t* data, int32_t length,
                           uint8_t* frame, int32_t& bodyLength) {
  // A zero length with null data is accepted; a positive length needs data.
  if (length < 0 || length > kFrameBufferSize || (length > 0 && data == nullptr)) return false;
  if (length > 0) std::memcpy(frame, data, static_cast<size_t>(length));
  // bodyLength starts as the payload length and is handed to EncodeMessage with the buffer;
  // callers then use it as the size of the body to write.
  bodyLength = length;
  return EncodeMessage(kind, code, frame, bodyLength, channel_->J1708Mode(), state_.j1708Sequence);
}

bool FrameLink::Send(int32_t kind, uint16_t code, const uint8_t* data, int32_t length) {
  uint8_t frame[kFrameBufferSize];
  int32_t bodyLength = 0;
  if (!EncodeInto(kind, code, data, length, frame, bodyLength)) return false;
  // A partial write answers false.
  return channel_->WriteFrame(frame, bodyLength) == bodyLength;
}

int32_t FrameLink::Transact(int32_t kind, uint16_t code, uint8_t* data, int32_t length,
                            int32_t capacity) {
  uint8_t frame[kFrameBufferSize];
  int32_t bodyLength = 0;
  if (!EncodeInto(kind, code, data, length, frame, bodyLength)) return 0;

  uint8_t reply[kFrameBufferSize];
  const int32_t received = channel_->Exchange(frame, reply, bodyLength);
  if (received <= 0) return 0;
  // Exchange puts this type in reply[0] for a body starting with 0x05, without writing anything,
  // so that case answers 0, like a failure.
  if (reply[0] == kRecordLinkStatus) return 0;
  if (reply[0] == kRecordAck) return 1;

  // The reply is unframed before it is decoded: decoded as read, every doubled 0x10 would
  // shift the payload. A reply that fails its checksum is not decoded. The payload goes to
  // the caller only when it fits the caller's buffer.
  uint8_t unframed[kFrameBufferSize];
  const int32_t frameLength = FrameChannel::Unframe(reply, received, unframed);
  // An undecodable reply answers the raw received size, not a payload length.
  if (frameLength < 0) return received;
  uint8_t payload[kFrameBufferSize];
  int32_t replyKind = 0;
  int32_t payloadLength = 0;
  const DecodeStatus status = DecodeRecord(unframed, frameLength, channel_->J1708Mode(), replyKind,
                                           payload, kFrameBufferSize, payloadLength);
  if (status != DecodeStatus::kDecoded || payloadLength > capacity ||
      (payloadLength > 0 && data == nullptr)) {
    return received;
  }
  if (payloadLength > 0) std::memcpy(data, payload, static_cast<size_t>(payloadLength));
  // A decoded reply with an empty payload answers 0, the same as a failure.
  return payloadLength;
}

void FrameLink::Redetect() {
  // Without a port nothing happens.
  if (Port* port = channel_->GetPort()) port->Redetect();
}

}  // namespace zel
