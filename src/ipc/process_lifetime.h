#pragma once
// Process lifetime tokens. Every process that takes part (library instances and the server)
// holds, from its first use of the shared block to its end, a named object "ZEL_Life%08X"
// named after a token of its own. The object goes away with the process, also when the
// process is killed, so any other process can tell whether the holder of a token still
// lives; tokens are random, so a later process never takes over a dead one's token the way
// a reused process id would.

#include <cstdint>

namespace zel {

// This process's token in the current prefix (nonzero), creating its lifetime object on the
// first call; 0 only when the object cannot be made (liveness is then unknown and nothing
// is reclaimed).
uint32_t OwnLifetimeToken();

// True while the process holding `token` lives. Token 0 counts as alive (unknown).
bool LifetimeTokenAlive(uint32_t token);

}  // namespace zel
