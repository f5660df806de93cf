#pragma once
// Process lifetime tokens. Every process that takes part (library instances and the server)
// holds, from its first use of the shared block to its end, a named object "ZEL_Life%08X"
// named after a token of its own. The object goes away with the process, also when the
// process is killed, so any other process can tell whether the holder of a token still
// lives; tokens are random, so a later process never takes over a dead one's token the way
// a reused process id would.
//
// The objects are never destroyed by static destructors on their own: the library's unload
// runs after them at exit and still speaks for the process, so it ends them itself
// (KeepLifetimeUntilEnded, EndOwnLifetime). A process that took part in no other way ends
// them at its normal exit. A child made by fork() never ends or uses its parent's objects:
// it gets tokens of its own when it takes part itself.

#include <cstdint>

namespace zel {

// This process's token in the current prefix (nonzero), creating its lifetime object on the
// first call; 0 only when the object cannot be made (liveness is then unknown and nothing
// is reclaimed).
uint32_t OwnLifetimeToken();

// True while the process holding `token` lives. Token 0 counts as alive (unknown).
bool LifetimeTokenAlive(uint32_t token);

// The caller ends this process's lifetime objects with EndOwnLifetime: they outlive the
// static destructors of the process's normal exit.
void KeepLifetimeUntilEnded();

// Ends this process's lifetime objects (every prefix it used), then removes what processes
// that died left in the current prefix's runtime directory, and the directory when it is
// empty: the last process to leave leaves nothing. A later OwnLifetimeToken starts anew. In a
// child of fork() the inherited objects are only let go of (they are still the parent's).
void EndOwnLifetime();

}  // namespace zel
