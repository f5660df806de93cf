#pragma once
// PieceReader: the read side of an "ISO15765" client. Its input records carry a piece byte
// in front of each part of a message (common/iso15765.h), since a message of 4095 data bytes
// is longer than one record: Take puts the parts together and hands out whole messages only.
// The server puts the pieces of one message back to back; a piece that has not arrived yet
// is waited for briefly, and a message whose pieces stop coming is dropped.

#include <cstdint>

#include "common/iso15765.h"
#include "ipc/queue_record.h"
#include "ipc/stats_queues.h"

namespace zel {

class PieceReader {
 public:
  // How long a missing piece of a message that has begun is waited for.
  static constexpr uint32_t kPieceWaitMs = 1000;

  // The next whole message into `buffer`: its length, 0 when none waits, -141 when it does not
  // fit `size` (it is kept for the next call).
  int16_t Take(InputQueue& queue, void* buffer, uint16_t size);
  // True while a message that did not fit is kept.
  bool HasMessage() const { return complete_; }
  void Clear() { complete_ = false; length_ = 0; }

 private:
  int16_t HandOut(void* buffer, uint16_t size);

  // Time stamp, echo byte, indication, header and data of the longest message.
  static constexpr uint32_t kCapacity = iso15765::kMaxMessageSize + 8;
  uint8_t message_[kCapacity] = {};
  uint32_t length_ = 0;
  bool complete_ = false;
  uint8_t piece_[kMaxPayloadLength] = {};
};

}  // namespace zel
