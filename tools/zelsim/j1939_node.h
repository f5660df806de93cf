#pragma once
// A simulated node on the J1939 bus, and the address claim every node makes.
//
// Address claim (PGN EE00, to FF, the 8-byte NAME as data, least significant byte first): a
// node announces its address; when another node claims the same address, the lower NAME
// keeps it and sends its claim again, the other sends "cannot claim" (the same frame from
// the null address FE) and falls silent. A request for PGN EE00 (PGN EA00 with data 00 EE 00),
// to FF or to the node's address, is answered with the node's claim, or with "cannot claim"
// by a node that lost its address.

#include <cstdint>
#include <vector>

#include "zelsim/j1939_transport.h"

namespace zel::sim {

class J1939Node {
 public:
  virtual ~J1939Node() = default;
  // A frame another node put on the bus; frames this node sends in answer go to `out`.
  virtual void OnFrame(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out) = 0;
  // Time passes (about every millisecond); periodic messages and time-outs go to `out`.
  virtual void Tick(uint64_t nowMs, std::vector<J1939Frame>& out) = 0;
  virtual uint8_t Address() const = 0;
  // Whole messages (single frames and transport-protocol ones) sent to this node's address or
  // to all, oldest first; the node keeps the latest 64.
  virtual std::vector<J1939Message> Received() const = 0;
};

// The address claim of one node (or of the adapter, for each address it holds).
struct J1939AddressClaim {
  uint8_t address = kNullAddress;
  uint64_t name = 0;
  bool holds = false;

  static uint64_t NameOf(const uint8_t* bytes);  // 8 bytes, least significant first
  // The claim frame (or "cannot claim" when the address is not held).
  J1939Frame Frame() const;
  // Someone else claimed `frame.source` with the NAME in `frame`: answers true when that was
  // this address, after deciding (the answer, our claim again or cannot-claim, is in `out`).
  bool OnClaimSeen(const J1939Frame& frame, std::vector<J1939Frame>& out);
  // A request for the address claim addressed to FF or to this address: our answer in `out`.
  bool OnRequest(const J1939Frame& frame, std::vector<J1939Frame>& out) const;
};

// True when `frame` is a request (PGN EA00) for PGN `pgn`; its requested PGN in *requested.
bool IsRequest(const J1939Frame& frame, uint32_t* requested);

}  // namespace zel::sim
