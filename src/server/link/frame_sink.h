#pragma once
// The receiver of decoded adapter records. The server's AdapterController implements it;
// tests implement it to watch the frame layer on its own.

#include <cstdint>

namespace zel {

class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // One decoded record, called on the port's receiving thread (or on whichever thread hands
  // the port's own reports to FrameChannel::OnBytes). kind: link kind derived from the record
  // type (1 SIP, 2 J1708, 3 J1939, 4 Kind4, 5 CAN; 1 for transmit confirmations, which carry
  // no kind); recordType: the record's first byte; payload: `length` decoded bytes, valid
  // only during the call and free to be changed in place; last: true for a single record and
  // for the final record of a batch frame.
  virtual void OnFrame(int32_t kind, int16_t recordType, uint8_t* payload, int32_t length,
                       bool last) = 0;
};

}  // namespace zel
