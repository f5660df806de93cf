#pragma once
// Collects the bytes of one received frame from a byte stream, for ports that read the line
// in pieces. It follows the escaping, so an escaped 10 10 followed by a data byte 03 is not
// taken for the end marker. Feed it byte by byte or in pieces; state lives here, not in
// the caller.
//   bytes 41 10 10 03 52 10 03 -> one frame of 7 bytes (the first 10 03 is data)

#include <cstdint>

#include "server/link/message_catalogue.h"

namespace zel {

class FrameCollector {
 public:
  enum class Result : uint8_t {
    kNeedMore,  // no frame complete yet
    kFrame,     // Data()/Size() hold one frame, end marker included
    kOverflow,  // kFrameBufferSize bytes without an end marker; the bytes are dropped
  };

  // Takes one byte. After kFrame or kOverflow the next Push starts a new frame.
  Result Push(uint8_t byte);

  // Takes bytes until a frame completes or overflows or the bytes run out; `used` tells how
  // many were taken (the rest belong to what follows).
  Result Feed(const uint8_t* bytes, int32_t count, int32_t& used);

  const uint8_t* Data() const { return buffer_; }
  int32_t Size() const { return size_; }
  // True while the frame being collected is a batch frame (0x0D) whose total, read from its
  // header, says that records or its checksum have still to come: more bytes are due.
  //   0D 07 00 15 ...  -> true until 3 + 7 + 1 body bytes are in
  bool AwaitsAnnouncedBytes() const;
  // Forgets a partial frame.
  void Reset();

 private:
  void CountPlain(uint8_t byte);

  uint8_t buffer_[kFrameBufferSize];
  int32_t size_ = 0;
  bool afterEscape_ = false;  // the previous byte was a 0x10 not yet paired
  // Unescaped body bytes so far (a pending 0x10 not counted), and the first three of them.
  int32_t plainSize_ = 0;
  uint8_t head_[3] = {};
  bool complete_ = false;  // the buffer holds a finished frame or an overflow
};

}  // namespace zel
