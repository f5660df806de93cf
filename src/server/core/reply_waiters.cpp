/*
 * Holds one atomic awaited record type per client; Take clears it only on an exact match, waking
 * the client once.
 */
#include "server/core/reply_waiters.h"

namespace zel {

void ReplyWaiters::Sent(uint8_t i, uint8_t recordType) {
  if (i < kMaxClients && recordType != 0) awaited_[i].store(recordType);
}

bool ReplyWaiters::Take(uint8_t i, uint8_t recordType) {
  if (i >= kMaxClients || recordType == 0) return false;
  uint8_t expected = recordType;
  return awaited_[i].compare_exchange_strong(expected, 0);
}

}  // namespace zel
