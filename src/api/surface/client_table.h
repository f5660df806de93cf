#pragma once
// The library's process-wide state: the client table (one ApiClient per client identifier
// 0..15 of this process) and the values that every process using the library shares, kept in
// the named shared memory "VRXRP32Shared", which exists while any process has the library
// loaded. Set up by LibraryAttach when the library is loaded; LibraryDetach releases every
// client of the process when it is unloaded (or the process ends).

#include <cstdint>

#include "api/surface/api_client.h"
#include "ipc/connection_block.h"

namespace zel {

constexpr const char* kLibrarySharedName = "VRXRP32Shared";
constexpr int kClientTableSize = kMaxClients;  // one entry per client index

// Cross-process values, initialised by the first process that loads the library.
struct SharedLibraryValues {
  int16_t sharedClientCount;      // clients connected through the library, over all processes
  uint8_t sharedCanBitTiming[2];  // CAN bit-timing bytes sent with a CAN connect; 01 2F
};

void LibraryAttach();
// Disconnects and destroys every client of this process (results ignored).
void LibraryDetach();

// The client of `clientId`; null when the identifier is outside 0..15 or has no entry.
ApiClient* LookupClient(int32_t clientId);
// Stores a newly connected client at its index, replacing (and destroying) an entry left by a
// reset, and counts it in sharedClientCount.
void StoreClient(uint8_t clientIndex, ApiClient* client);
// Destroys the entry of a disconnected client and uncounts it.
void ReleaseClient(uint8_t clientIndex);
// Uncounts a client that disconnected itself (reset) but keeps its entry.
void UncountClient(uint8_t clientIndex);

// The shared values (a process-local copy when the shared memory cannot be had).
SharedLibraryValues& Shared();
int16_t SharedClientCount();

}  // namespace zel
