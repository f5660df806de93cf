#pragma once
// FilterReplay: the adapter's filters and its reconfiguration after a loss.
//
// The adapter keeps one filter set per protocol for all clients; the server filters each
// client's messages itself. SyncFilters keeps the adapter's set a superset of what the
// clients want: a client's entries reach the adapter only when no other client of the
// protocol has them already. When the adapter comes back after a loss it has forgotten
// everything; Reconfigure (on the controller's worker thread) reopens each protocol in use
// and replays every client's filter state, with request-and-reply exchanges (Transact) in
// place of one-way sends. The clients' own per-protocol counts in the block belong to the
// library instances (they change them under "CMsgAllocatorMutex"); the replay only reads them
// and keeps its own count of the clients it has restored.

#include <atomic>
#include <cstdint>
#include <functional>

#include "ipc/connection_block.h"
#include "server/core/link_state.h"
#include "server/link/frame_link.h"

namespace zel {

class FilterReplay {
 public:
  // SyncFiltersFor's three outcomes: something was sent (and how it went), or nothing needed
  // sending because other clients of the protocol already have it.
  enum class SyncResult { kSent, kFailed, kNothingToSend };

  // `linkState` tells whether the adapter is being restored (kRelinking: exchanges in place
  // of sends); `stopping` makes a reconfiguration give up between exchanges; `nothingSent`
  // is called when a filter command needed nothing sent (the controller kicks then).
  FilterReplay(FrameLink& link, ConnectionBlock* block, const std::atomic<LinkState>& linkState,
               const std::atomic<bool>& stopping, std::function<void()> nothingSent);
  FilterReplay(const FilterReplay&) = delete;
  FilterReplay& operator=(const FilterReplay&) = delete;

  // Filter command `c` (RP1210 filter and pass/discard commands) of client i of `kind`: true
  // when something was sent and went out.
  bool SyncFilters(int32_t kind, int16_t c, const uint8_t* data, int32_t length, uint8_t i);
  SyncResult SyncFiltersFor(int32_t kind, int16_t c, const uint8_t* data, int32_t length,
                            uint8_t i);
  // Reopens every protocol in use and replays its clients' filters (worker thread). False
  // when the adapter did not answer or a step failed.
  bool Reconfigure();
  // Reopens protocol `kind` and restores its clients in slot order: the first one restored
  // finds the adapter's set its own (its whole list after a discard-all), each later one
  // adds what the earlier ones lack. False when the adapter refused or did not answer any
  // step: a restore the adapter did not take is never counted as done.
  bool ReopenProtocol(int32_t kind, int16_t listCommand);
  // Sends the filter state of the clients in `clients` (bit per index) as their own filter
  // commands would, once the link is up again: for the commands that came while the adapter
  // was being restored, after the restore had passed them.
  void Resync(uint32_t clients);

 private:
  const uint8_t* ClientCounter(int32_t kind) const;
  // SyncFiltersFor with `clients`, how many clients of the protocol the adapter's set serves
  // (client i included): the block's count in normal running, the clients restored so far
  // while the adapter is restored.
  SyncResult SyncAs(int32_t kind, int16_t c, const uint8_t* data, int32_t length, uint8_t i,
                    int clients);
  bool EmitMessage(int32_t kind, uint16_t code, const uint8_t* data, int32_t length);
  bool TransactCopy(int32_t kind, uint16_t code, const uint8_t* data, int32_t length);
  bool Relinking() const { return linkState_.load() == LinkState::kRelinking; }
  // Client i's filter state (its list, or pass all and discard all) through SyncAs; false
  // when a step failed.
  bool RestoreClient(int32_t kind, const ClientSlot& slot, uint8_t i, int clients,
                     int16_t listCommand);

  FrameLink& link_;
  ConnectionBlock* block_;
  const std::atomic<LinkState>& linkState_;
  const std::atomic<bool>& stopping_;
  std::function<void()> nothingSent_;
  // The last reconfiguration failed: the next one restores whatever the adapter reports.
  bool restorePending_ = false;  // worker thread only
};

}  // namespace zel
