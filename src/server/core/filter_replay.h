#pragma once
// FilterReplay: the adapter's filters and its reconfiguration after a loss.
//
// The adapter keeps one filter set per protocol for all clients; the server filters each
// client's messages itself. SyncFilters keeps the adapter's set a superset of what the
// clients want: a client's entries reach the adapter only when no other client of the
// protocol has them already. When the adapter comes back after a loss it has forgotten
// everything; Reconfigure (on the controller's worker thread) reopens each protocol in use
// and replays every client's filter state, with request-and-reply exchanges (Transact) in
// place of one-way sends.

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
  // Reopens protocol `kind` and restores its clients; `counter` is its client counter in the
  // block, grown back client by client.
  bool ReopenProtocol(int32_t kind, uint8_t& counter, int16_t listCommand);

 private:
  uint8_t* ClientCounter(int32_t kind);
  bool EmitMessage(int32_t kind, uint16_t code, const uint8_t* data, int32_t length);
  bool TransactCopy(int32_t kind, uint16_t code, const uint8_t* data, int32_t length);
  bool Relinking() const { return linkState_.load() == LinkState::kRelinking; }

  FrameLink& link_;
  ConnectionBlock* block_;
  const std::atomic<LinkState>& linkState_;
  const std::atomic<bool>& stopping_;
  std::function<void()> nothingSent_;
};

}  // namespace zel
