// Nothing here is destroyed by static destructors: the unload handler may run at process
// exit after them, and must still find the table and the shared values (and the process's
// lifetime object, which it ends last).
//
// A child made by fork() inherits the table: those clients stay its parent's. The child
// neither uses them (they are no clients of its own) nor disconnects them at its end, and it
// lets go of the inherited shared values without closing them.

#include "api/surface/client_table.h"

#include <atomic>
#include <mutex>
#include <new>

#include "ipc/process_lifetime.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace zel {
namespace {

struct LibraryState {
  std::mutex mutex;  // guards the entries and the counted flags
  ApiClient* clients[kClientTableSize] = {};
  // Whether the entry is counted in sharedClientCount, so that no release uncounts twice.
  bool counted[kClientTableSize] = {};
  // The process that stored each entry (a fork child inherits its parent's).
  uint32_t owner[kClientTableSize] = {};
  uint32_t attachedProcess = 0;  // the process that loaded the library
  platform::SharedMemory sharedMemory;
  SharedLibraryValues localValues{0, {0x01, 0x2F}};
  SharedLibraryValues* values = &localValues;
};

LibraryState& State() {
  static LibraryState* state = new LibraryState;  // never destroyed (see above)
  return *state;
}

void InitSharedValues(void* data, uint32_t, void*) {
  auto* values = static_cast<SharedLibraryValues*>(data);
  values->sharedClientCount = 0;
  values->sharedCanBitTiming[0] = 0x01;
  values->sharedCanBitTiming[1] = 0x2F;
}

void AddToCount(int16_t delta) {
  std::atomic_ref<int16_t> count(Shared().sharedClientCount);
  int16_t value = count.load();
  // Never below 0: a count that other processes raised stays theirs to lower.
  while (!count.compare_exchange_weak(
      value, static_cast<int16_t>(value + delta < 0 ? 0 : value + delta))) {
  }
}

}  // namespace

void LibraryAttach() {
  // The unload speaks for the process after its static destructors: it ends the lifetime.
  KeepLifetimeUntilEnded();
  LibraryState& state = State();
  std::lock_guard lock(state.mutex);
  for (int i = 0; i < kClientTableSize; ++i) {
    state.clients[i] = nullptr;
    state.counted[i] = false;
    state.owner[i] = 0;
  }
  state.attachedProcess = platform::CurrentProcessId();
  state.sharedMemory = platform::SharedMemory::CreateOrOpen(
      kLibrarySharedName, sizeof(SharedLibraryValues), &InitSharedValues, nullptr);
  state.values =
      state.sharedMemory.IsOpen() && state.sharedMemory.Size() >= sizeof(SharedLibraryValues)
          ? static_cast<SharedLibraryValues*>(state.sharedMemory.Data())
          : &state.localValues;
}

void LibraryDetach() {
  LibraryState& state = State();
  const uint32_t self = platform::CurrentProcessId();
  for (int i = 0; i < kClientTableSize; ++i) {
    ApiClient* client = nullptr;
    bool counted = false;
    {
      std::lock_guard lock(state.mutex);
      // Our parent's (fork): left alone, never freed here; the entry keeps it.
      if (state.owner[i] != self) continue;
      client = state.clients[i];
      counted = state.counted[i];
      state.clients[i] = nullptr;
      state.counted[i] = false;
    }
    if (client == nullptr) continue;
    client->DisconnectAtUnload();
    delete client;
    if (counted) AddToCount(-1);
  }
  {
    std::lock_guard lock(state.mutex);
    state.values = &state.localValues;
    // Our parent's when we are a fork child: kept open, never closed by us.
    if (state.attachedProcess == self) state.sharedMemory.Close();
  }
  EndOwnLifetime();
}

ApiClient* LookupClient(int32_t clientId) {
  if (clientId < 0 || clientId >= kClientTableSize) return nullptr;
  LibraryState& state = State();
  std::lock_guard lock(state.mutex);
  // A client of the parent of a fork child is none of the child's.
  if (state.owner[clientId] != platform::CurrentProcessId()) return nullptr;
  return state.clients[clientId];
}

void StoreClient(uint8_t clientIndex, ApiClient* client) {
  if (clientIndex >= kClientTableSize) return;
  LibraryState& state = State();
  ApiClient* old = nullptr;
  bool oldCounted = false;
  {
    std::lock_guard lock(state.mutex);
    const bool ours = state.owner[clientIndex] == platform::CurrentProcessId();
    old = ours ? state.clients[clientIndex] : nullptr;
    oldCounted = ours && state.counted[clientIndex];
    state.clients[clientIndex] = client;
    state.counted[clientIndex] = true;
    state.owner[clientIndex] = platform::CurrentProcessId();
  }
  delete old;
  AddToCount(oldCounted ? 0 : 1);
}

void ReleaseClient(uint8_t clientIndex) {
  if (clientIndex >= kClientTableSize) return;
  LibraryState& state = State();
  ApiClient* client = nullptr;
  bool counted = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.owner[clientIndex] != platform::CurrentProcessId()) return;
    client = state.clients[clientIndex];
    counted = state.counted[clientIndex];
    state.clients[clientIndex] = nullptr;
    state.counted[clientIndex] = false;
  }
  delete client;
  if (counted) AddToCount(-1);
}

void UncountClient(uint8_t clientIndex) {
  if (clientIndex >= kClientTableSize) return;
  LibraryState& state = State();
  bool counted = false;
  {
    std::lock_guard lock(state.mutex);
    counted = state.counted[clientIndex];
    state.counted[clientIndex] = false;
  }
  if (counted) AddToCount(-1);
}

SharedLibraryValues& Shared() { return *State().values; }

int16_t SharedClientCount() { return std::atomic_ref<int16_t>(Shared().sharedClientCount).load(); }

}  // namespace zel
