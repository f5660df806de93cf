#pragma once
// J1939AddressClaims: which client of this adapter holds which J1939 source address. One
// address has at most one holder among the clients; a claim (command 19) of an address that
// another client holds is decided as J1939's address-claim procedure decides between two
// ECUs: the lower NAME wins, and with equal NAMEs the one that held the address first keeps
// it. The loser is told through its slot:
//   - a newcomer that loses: its claim cleared, and status 146 when it waits for the
//     command (the library answers 146 at the claim), nothing goes to the adapter;
//   - a holder that loses: addressLost 1 (its next send answers 153); when it claimed with
//     notification (mode 1) and has a window, the error message is posted to it with
//     wParam 153 (address lost) and lParam the address.
// A release, a disconnect and a dead client's reclaim free the address. A send from an
// address that another client holds is refused here as well, whatever the library let
// through (a send queued before its client lost the address).
//
// NAME: the 8 bytes of the command after the address, in the order of the address-claim
// frame's data (byte 1 of the command is the least significant byte of the NAME).
//
// Threads: claims, releases and sends come on the timer thread; the adapter's refusal and
// its address-lost report on the port's thread. One lock guards the table; the slot fields
// are written under "ConxnMutex", taken after it is released.

#include <cstdint>
#include <mutex>

#include "ipc/connection_block.h"
#include "platform/named_mutex.h"
#include "server/core/server_connect_mgr.h"

namespace zel {

class J1939AddressClaims {
 public:
  explicit J1939AddressClaims(ServerConnectMgr& connMgr) : connMgr_(connMgr) {}

  // Command 19 of client i (data: address, NAME, mode). True when client i now holds the
  // address and the claim is to go to the adapter; false when it lost to the holder (its
  // slot tells it) or the data are malformed.
  bool OnClaim(uint8_t i, const uint8_t* data, int32_t length);
  // Client i releases its address: answers that address, or -1 when it held none.
  int OnRelease(uint8_t i);
  // Client i left (disconnect, or reclaimed after its process died).
  void OnClientGone(uint8_t i);
  // The adapter could not claim `address` on the bus (06 2A aa), or lost it later (an
  // unsolicited 2C aa): the client holding it is forgotten here. Answers its index, or
  // kNoClientIndex when no client holds it.
  uint8_t OnAdapterLost(uint8_t address);
  // A J1939 send of client i (message: PGN 3 bytes, priority, source, destination, data).
  // When another client holds the source address the send is refused: true, and the
  // sender is told: a blocking send answers 153 (it had held that address) or 157; a
  // notified one gets the error message with that code and the address, its id freed.
  bool RefuseSend(uint8_t i, const uint8_t* message, int32_t length, uint32_t notifyId);
  // Holder of `address`, or kNoClientIndex.
  uint8_t Holder(uint8_t address) const;

 private:
  struct Holding {
    bool holds = false;
    uint8_t address = 0;
    uint64_t name = 0;
    bool notify = false;  // claimed with notification (mode 1)
  };
  uint8_t HolderLocked(uint8_t address) const;
  // The holder that lost to a lower NAME: told through its slot (and its window).
  void TellHolderLost(uint8_t loser, uint8_t address, bool notify);
  // The newcomer that lost: claim cleared, and status 146 when it waits for the command.
  void TellClaimRefused(uint8_t i, bool waiting);

  ServerConnectMgr& connMgr_;
  mutable std::mutex lock_;
  Holding clients_[kMaxClients];
};

}  // namespace zel
