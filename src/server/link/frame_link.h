#pragma once
// The adapter frame layer as the controller sees it: encodes messages (message catalogue)
// and sends them through its FrameChannel, and runs request-and-reply exchanges. Every
// decoded record from the adapter goes from the FrameChannel straight to the FrameSink (the
// AdapterController); FrameLink itself only calls down.

#include <cstdint>
#include <memory>

#include "server/link/adapter_link_state.h"
#include "server/link/frame_channel.h"
#include "server/link/frame_sink.h"
#include "server/link/message_catalogue.h"
#include "server/link/port.h"

namespace zel {

class FrameLink {
 public:
  // Creates the FrameChannel, which makes and opens the port for `portName` (the block's
  // zero-terminated portName) and hands decoded records to `sink`. Never fails as such:
  // OpenStatus tells the outcome. `state`: the link's state, which the encoder and the port
  // keep their counts in; it must outlive the FrameLink. j1708Mode points at the block's
  // j1708Mode byte, read at every J1708 and Kind4 encode and decode (null reads as 0). The
  // first form uses the server's ports.
  FrameLink(FrameSink& sink, AdapterLinkState& state, const uint8_t* j1708Mode,
            const char* portName);
  FrameLink(FrameSink& sink, AdapterLinkState& state, const uint8_t* j1708Mode,
            const char* portName, PortFactory& factory);
  // Deletes the channel, which deletes (closes) the port.
  virtual ~FrameLink();
  FrameLink(const FrameLink&) = delete;
  FrameLink& operator=(const FrameLink&) = delete;

  // Encodes (link kind, message code, `length` data bytes) and writes the frame; no answer
  // is awaited. True when the port took every byte of the frame. False, nothing written,
  // when the message does not encode (kind 6, unknown code, data too short or too long).
  bool Send(int32_t kind, uint16_t code, const uint8_t* data, int32_t length);

  // Request and reply in reply mode. 0: nothing sent, nothing came back, or the reply was a
  // link-status record (or a record that decodes to nothing, such as a negative answer).
  // 1: the adapter acknowledged (0x06). Otherwise: the decoded payload of the reply, copied
  // into `data`, and its length; a reply that fails its checksum, does not decode, or whose
  // payload is larger than `capacity`, leaves `data` as it was and the raw byte count is
  // answered.
  // SIP message 5 writes nothing and only ends reply mode (answer 0).
  int32_t Transact(int32_t kind, uint16_t code, uint8_t* data, int32_t length, int32_t capacity);
  // As above with capacity = length: the answer may fill the buffer the request came in.
  int32_t Transact(int32_t kind, uint16_t code, uint8_t* data, int32_t length) {
    return Transact(kind, code, data, length, length);
  }

  // Port::Open's status at construction: 2 when the adapter was found.
  int16_t OpenStatus() const { return channel_->OpenStatus(); }
  // Asks the port to look for the adapter again.
  void Redetect();

  FrameChannel& Channel() { return *channel_; }

 private:
  bool EncodeInto(int32_t kind, uint16_t code, const uint8_t* data, int32_t length, uint8_t* frame,
                  int32_t& bodyLength);

  AdapterLinkState& state_;
  std::unique_ptr<FrameChannel> channel_;
};

}  // namespace zel
