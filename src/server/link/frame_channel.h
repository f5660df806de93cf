#pragma once
// The framing of the adapter link, between FrameLink and the Port it owns. It makes and owns
// the port, writes framed bodies to it, and takes the port's received frames (it is the
// port's RawFrameSink), decodes their records (message catalogue) and hands each to the
// FrameSink. It knows nothing of the FrameLink above it.
//
// Frame on the wire, both directions: body (byte 0 the record type), checksum
// (FrameChecksum of the body), end marker 10 03. Every 0x10 of body and checksum is sent
// twice; nothing else is escaped.
//   body 02    -> 02 FE 10 03
//   body 0B 02 -> 0B 02 F3 10 03
//   body 10    -> 10 10 F0 10 03
// Batch frame (received only): 0D, total (LE16), `total` bytes of records, checksum. A 0x15
// record is 3 bytes; any other record occupies (LE16 at its offset 1 + 4) & 0x7FF bytes.
// A frame that is too short, fails its checksum, or whose counts run past the bytes received
// is handed up as the error record 0E FF (SIP 0x0E, empty payload).

#include <cstdint>
#include <memory>

#include "server/link/adapter_link_state.h"
#include "server/link/frame_sink.h"
#include "server/link/message_catalogue.h"
#include "server/link/port.h"
#include "server/link/raw_frame_sink.h"

namespace zel {

class FrameChannel final : public RawFrameSink {
 public:
  // Chooses the port class by name, has `factory` make it (with `state`) and opens it. A
  // factory that makes no port gives the status kNotFound. Decoded records go to `sink`.
  // j1708Mode points at the block's j1708Mode byte, read at every J1708 and Kind4 decode
  // (null reads as 0).
  FrameChannel(FrameSink& sink, const uint8_t* j1708Mode, AdapterLinkState& state,
               const char* portName, PortFactory& factory);
  // Deletes the port, which closes it and stops its threads.
  ~FrameChannel() override;
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Adds the checksum, escapes, appends the end marker and hands the frame to Port::Write.
  // Answers `length` when the port took every byte, else 0 (also for a body of no bytes or
  // one whose escaped frame would not fit kFrameBufferSize).
  int32_t WriteFrame(const uint8_t* body, int32_t length);

  // One request-and-reply exchange: sets the port's reply mode (on unless the body starts
  // with 0x05), writes the frame and waits for the reply (raw bytes, up to kFrameBufferSize,
  // in `reply`). A body starting with 0x05 writes nothing: reply[0] = 0x0B, answer 1.
  // Frames the adapter sends of its own accord (batches, transmit confirmations, single
  // vehicle messages) are never the reply: they are handed on as OnBytes does, and the wait
  // for the reply goes on, 1000 ms and 16 such frames at most.
  // Answers the reply size, or 0 when nothing was written or nothing came back.
  int32_t Exchange(const uint8_t* body, uint8_t* reply, int32_t length);

  // One received frame, end marker included, from the port's receiving thread: unescapes,
  // tests the checksum, splits batch frames and hands every decoded record to the sink.
  void OnBytes(const uint8_t* bytes, int32_t count) override;

  // Undoes the framing of `count` received bytes into `frame` (room for kFrameBufferSize):
  // doubled 0x10 bytes become one, the last two bytes (the end marker) are dropped. Answers
  // the length of body and checksum, or -1 when the bytes cannot be a frame (fewer than 4,
  // more than kFrameBufferSize, or less than a body byte and a checksum remain) or the
  // checksum fails.
  static int32_t Unframe(const uint8_t* bytes, int32_t count, uint8_t* frame);

  // What Port::Open answered at construction (kNotFound when no port was made).
  int16_t OpenStatus() const { return openStatus_; }
  // The port, null when the factory made none.
  Port* GetPort() const { return port_.get(); }
  // The block's j1708Mode byte as it is now (0 without a block).
  uint8_t J1708Mode() const;

 private:
  void Dispatch(const uint8_t* frame, int32_t length);
  void DispatchBatch(const uint8_t* frame, int32_t length);
  void DispatchRecord(const uint8_t* record, int32_t available, bool last);
  void DispatchError(bool last);

  FrameSink& sink_;
  const uint8_t* j1708Mode_;
  std::unique_ptr<Port> port_;
  int16_t openStatus_ = PortStatus::kNotFound;
};

}  // namespace zel
