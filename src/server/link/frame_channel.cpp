#include "server/link/frame_channel.h"

#include <cstring>

#include "common/bytes.h"
#include "common/frame_checksum.h"
#include "platform/clock.h"
#include "server/link/record_types.h"

namespace zel {
namespace {

constexpr uint8_t kEscape = 0x10;
constexpr uint8_t kEndMarker = 0x03;
constexpr int32_t kConfirmationSize = 3;
constexpr uint16_t kBatchRecordSizeMask = 0x7FF;
// How long Exchange waits for its reply in all, across frames that are not replies, and how
// many such frames it hands on before it gives up.
constexpr uint32_t kExchangeWaitMs = 1000;
constexpr int kMaxFramesBeforeReply = 16;

}  // namespace

FrameChannel::FrameChannel(FrameSink& sink, const uint8_t* j1708Mode, AdapterLinkState& state,
                           const char* portName, PortFactory& factory)
    : sink_(sink), j1708Mode_(j1708Mode) {
  port_ = factory.Create(SelectPortKind(portName), *this, state, portName);
  openStatus_ = port_ ? port_->Open() : PortStatus::kNotFound;
}

FrameChannel::~FrameChannel() = default;

uint8_t FrameChannel::J1708Mode() const {
  // The byte lives in shared memory and other processes change it at any time.
  return j1708Mode_ == nullptr ? 0 : *static_cast<const volatile uint8_t*>(j1708Mode_);
}

int32_t FrameChannel::WriteFrame(const uint8_t* body, int32_t length) {
  if (body == nullptr || length < 1 || length > kFrameBufferSize) return 0;
  uint8_t frame[kFrameBufferSize];
  int32_t size = 0;
  const uint8_t checksum = FrameChecksum(body, static_cast<size_t>(length));
  // Escaping can double the frame; refuse one that would not fit rather than cut it.
  for (int32_t i = 0; i <= length; ++i) {
    const uint8_t byte = i < length ? body[i] : checksum;
    const int32_t room = byte == kEscape ? 2 : 1;
    if (size + room + 2 > kFrameBufferSize) return 0;
    frame[size++] = byte;
    if (byte == kEscape) frame[size++] = kEscape;
  }
  frame[size++] = kEscape;
  frame[size++] = kEndMarker;
  if (port_ == nullptr) return 0;
  return port_->Write(frame, size) == size ? length : 0;
}

int32_t FrameChannel::Exchange(const uint8_t* body, uint8_t* reply, int32_t length) {
  if (body == nullptr || reply == nullptr || length < 1 || port_ == nullptr) return 0;
  const bool replyMode = body[0] != kSipStatusQuery;
  port_->SetReplyMode(replyMode);
  if (!replyMode) {
    reply[0] = kRecordLinkStatus;
    return 1;
  }
  const int32_t written = WriteFrame(body, length);
  if (written != length) return written;
  // Traffic and the confirmation of a send still under way may arrive before the reply:
  // they go their usual way, and the wait goes on for the reply itself.
  const uint32_t start = platform::TickCount();
  for (int handedOn = 0; handedOn < kMaxFramesBeforeReply; ++handedOn) {
    const int32_t received = port_->ReadReply(reply, kFrameBufferSize);
    if (received <= 0 || received > kFrameBufferSize) return 0;
    if (!IsUnsolicitedRecord(reply[0])) return received;
    OnBytes(reply, received);
    if (platform::TickCount() - start >= kExchangeWaitMs) break;
  }
  return 0;
}

int32_t FrameChannel::Unframe(const uint8_t* bytes, int32_t count, uint8_t* frame) {
  // A frame is at least one body byte, its checksum and the end marker. Ports never
  // collect more than kFrameBufferSize bytes; anything else cannot be a frame of ours.
  if (bytes == nullptr || count < 4 || count > kFrameBufferSize) return -1;
  int32_t size = 0;
  for (int32_t i = 0; i < count; ++i) {
    frame[size++] = bytes[i];
    if (bytes[i] == kEscape && i + 1 < count && bytes[i + 1] == kEscape) ++i;
  }
  // The last two bytes are the end marker, whatever they hold.
  const int32_t length = size - 2;
  if (length < 2 || FrameChecksum(frame, static_cast<size_t>(length)) != 0) return -1;
  return length;
}

void FrameChannel::OnBytes(const uint8_t* bytes, int32_t count) {
  uint8_t frame[kFrameBufferSize];
  const int32_t length = Unframe(bytes, count, frame);
  if (length < 0) {
    DispatchError(true);
    return;
  }
  Dispatch(frame, length);
}

void FrameChannel::Dispatch(const uint8_t* frame, int32_t length) {
  if (frame[0] == kRecordBatch) {
    DispatchBatch(frame, length);
  } else {
    DispatchRecord(frame, length, true);
  }
}

void FrameChannel::DispatchBatch(const uint8_t* frame, int32_t length) {
  // length counts type, total, records and checksum.
  if (length < 4) return;
  const int32_t total = GetU16(frame + 1);
  if (length != total + 4) return;

  int32_t offset = 3;
  int32_t remaining = total;
  while (remaining > 0) {
    const uint8_t* record = frame + offset;
    int32_t size;
    if (record[0] == kRecordTransmitDone) {
      size = kConfirmationSize;
    } else if (remaining < 3) {
      size = 0;  // not even its length word is there
    } else {
      size = (GetU16(record + 1) + 4) & kBatchRecordSizeMask;
    }
    if (size == 0 || size > remaining) {
      // The record runs past the frame (or would never advance): the rest is unusable.
      DispatchError(true);
      return;
    }
    remaining -= size;
    const bool last = remaining == 0;
    if (record[0] == kRecordTransmitDone) {
      uint8_t payload[kConfirmationSize];
      std::memcpy(payload, record, kConfirmationSize);
      sink_.OnFrame(LinkKindOfRecord(kRecordTransmitDone), kRecordTransmitDone, payload,
                    kConfirmationSize, last);
    } else {
      DispatchRecord(record, size, last);
    }
    offset += size;
  }
}

void FrameChannel::DispatchRecord(const uint8_t* record, int32_t available, bool last) {
  uint8_t payload[kFrameBufferSize];
  int32_t kind = 0;
  int32_t payloadLength = 0;
  switch (DecodeRecord(record, available, J1708Mode(), kind, payload, kFrameBufferSize,
                       payloadLength)) {
    case DecodeStatus::kDecoded:
      sink_.OnFrame(kind, record[0], payload, payloadLength, last);
      break;
    case DecodeStatus::kUnknownType:
      break;  // no decoder knows it: dropped, as the adapter may grow new records
    case DecodeStatus::kMalformed:
      DispatchError(last);
      break;
  }
}

void FrameChannel::DispatchError(bool last) {
  static constexpr uint8_t kErrorRecord[2] = {kRecordNegative, 0xFF};
  DispatchRecord(kErrorRecord, sizeof kErrorRecord, last);
}

}  // namespace zel
