/*
 * Implements the address-claim rules shared by the ECUs and the adapter: it builds claim frames,
 * decides contention by NAME, answers requests for PGN EE00, and recognises requests.
 */
#include "zelsim/j1939_node.h"

namespace zel::sim {

bool IsRequest(const J1939Frame& frame, uint32_t* requested) {
  // A request needs at least 3 data bytes: the requested PGN least significant byte first, with
  // the top byte masked to 2 bits, so 00 EE 00 gives EE00.
  if (frame.pgn != kPgnRequest || frame.length < 3) return false;
  *requested = static_cast<uint32_t>(frame.data[0]) | static_cast<uint32_t>(frame.data[1]) << 8 |
               static_cast<uint32_t>(frame.data[2] & 0x03) << 16;
  return true;
}

uint64_t J1939AddressClaim::NameOf(const uint8_t* bytes) {
  uint64_t name = 0;
  // Reads the bytes least significant first, so bytes[7] ends up in bits 56-63.
  for (int b = 7; b >= 0; --b) name = (name << 8) | bytes[b];
  return name;
}

J1939Frame J1939AddressClaim::Frame() const {
  uint8_t data[8];
  for (int b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(name >> (8 * b));
  // When the address is not held, the same frame goes from FE, which is cannot-claim.
  return J1939Frame::Make(kPgnAddressClaim, 6, holds ? address : kNullAddress, kGlobalAddress, data,
                          8);
}

bool J1939AddressClaim::OnClaimSeen(const J1939Frame& frame, std::vector<J1939Frame>& out) {
  if (frame.pgn != kPgnAddressClaim || frame.length < 8 || !holds || frame.source != address) {
    return false;
  }
  const uint64_t theirs = NameOf(frame.data);
  if (theirs == name) return false;  // our own claim
  // The lower NAME wins; either way the answer is this node's claim frame, sent from FE if it just
  // lost.
  if (theirs < name) {
    holds = false;  // lost: cannot claim
  }
  out.push_back(Frame());
  return true;
}

bool J1939AddressClaim::OnRequest(const J1939Frame& frame, std::vector<J1939Frame>& out) const {
  uint32_t requested = 0;
  if (!IsRequest(frame, &requested) || requested != kPgnAddressClaim) return false;
  // A global request is always answered, even by a node that lost its address; a directly
  // addressed one only while the address is held.
  if (frame.destination != kGlobalAddress && (!holds || frame.destination != address)) {
    return false;
  }
  out.push_back(Frame());
  return true;
}

}  // namespace zel::sim
