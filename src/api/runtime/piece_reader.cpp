/*
 * Reassembles messages from input-queue payloads whose first byte marks the piece kind. Take
 * copies each piece's bytes after that marker into message_. It hands the message out at a whole
 * or last piece. A message too long for the caller's buffer is kept for the next call.
 */
#include "api/runtime/piece_reader.h"

#include <cstring>

#include "common/result_codes.h"
#include "platform/clock.h"

namespace zel {

int16_t PieceReader::HandOut(void* buffer, uint16_t size) {
  if (length_ > size) {
    // The message is kept; the next Take goes straight back to HandOut.
    complete_ = true;
    return -static_cast<int16_t>(ERR_MESSAGE_TOO_LONG);
  }
  std::memcpy(buffer, message_, length_);
  const auto n = static_cast<int16_t>(length_);
  Clear();
  return n;
}

int16_t PieceReader::Take(InputQueue& queue, void* buffer, uint16_t size) {
  if (complete_) return HandOut(buffer, size);
  bool assembling = false;
  uint32_t waitStart = 0;
  for (;;) {
    const int16_t n = queue.GetPayload(piece_, sizeof piece_);
    // With no message begun, the queue's own answer is returned. Once one has begun, Take polls
    // every 1 ms until kPieceWaitMs passes.
    if (n <= 0) {
      if (!assembling) return n;
      // The rest of a message that has begun: the server puts it right behind.
      if (platform::TickCount() - waitStart >= kPieceWaitMs) {
        Clear();
        return 0;
      }
      platform::SleepMs(1);
      continue;
    }
    const uint8_t kind = piece_[0];
    const uint32_t part = static_cast<uint32_t>(n) - 1;
    const bool first = kind == iso15765::kPieceWhole || kind == iso15765::kPieceFirst;
    // A first piece drops any parts already collected.
    if (first) length_ = 0;
    if (!first && !assembling) continue;  // the rest of a message whose start was lost
    // An overlong message is dropped, and its later pieces are skipped until the next first piece.
    if (length_ + part > kCapacity) {
      Clear();
      assembling = false;
      continue;
    }
    std::memcpy(message_ + length_, piece_ + 1, part);
    length_ += part;
    if (kind == iso15765::kPieceWhole || kind == iso15765::kPieceLast) return HandOut(buffer, size);
    assembling = true;
    waitStart = platform::TickCount();
  }
}

}  // namespace zel
