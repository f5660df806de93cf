#pragma once
// The library's side of one owner per J1939 source address: before a J1939 send is queued,
// a message whose source address another client of the adapter holds (claimed and not lost)
// is refused, unless this client holds that address itself (the server then decides between
// the two claims, and refuses the send of the one that lost).

#include <cstdint>

#include "ipc/connection_block.h"

namespace zel {

// True when `message` (PGN 3 bytes, priority, source, ...) of `length` bytes goes out from a
// source address that a client other than `self` holds while `self` does not. Caller holds
// "ConxnMutex".
bool J1939SourceHeldByAnother(const ConnectionBlock& block, uint8_t self, const uint8_t* message,
                              uint16_t length);

}  // namespace zel
