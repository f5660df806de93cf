#pragma once
// The simulated adapter's J1939 bus: the nodes on it (simulated ECUs, a node contending for
// an address) and the adapter's own part in it:
//  - what the adapter takes from the bus for the host: with its J1939 link open, whole
//    messages (transport-protocol broadcasts and connections to an address it holds are
//    reassembled, up to 1785 bytes; their TP.CM and TP.DT frames are not handed up), else the
//    frames as they are (a CAN link sees every frame);
//  - what it puts on the bus for its clients: one frame, or a long message through the
//    transport protocol (BAM to all, RTS/CTS to one node);
//  - the address claims it makes for its clients: PGN EE00 with the client's NAME, answers to
//    requests for address claim, cannot-claim when another node's lower NAME takes the
//    address (at the claim, or later: the address is then reported lost).
// Frames go round synchronously: every frame put on the bus is seen by every other node and
// by the adapter before the call returns, answers included.
//
// Not thread-safe: the simulated adapter calls it under its own lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "zelsim/bus_message.h"
#include "zelsim/j1939_node.h"
#include "zelsim/j1939_transport.h"

namespace zel::sim {

// What the adapter made of a round of bus traffic.
struct J1939BusOutput {
  std::vector<BusMessage> toHost;  // messages the adapter takes from the bus, in order
  std::vector<uint8_t> lost;       // addresses the adapter lost to another node's claim
};

class J1939Network {
 public:
  J1939Network();

  void AddNode(std::unique_ptr<J1939Node> node);
  // J1939 link open: the host gets whole messages; closed (or a CAN link): frames.
  void SetReassembly(bool on) { reassembly_ = on; }

  // A frame that appeared on the bus from outside the nodes (replay, generators, tests).
  void FromOutside(const J1939Frame& frame, uint64_t nowMs, J1939BusOutput& out);
  // A client's message the adapter transmits (J1939 form, up to 1785 data bytes); false when
  // it could not go (a connection to that node from that address is still in progress).
  bool FromAdapter(const BusMessage& message, uint64_t nowMs, J1939BusOutput& out);
  // The adapter claims `address` with `name` (8 bytes, least significant first); false when
  // a node holding it with a lower NAME kept it (cannot-claim was sent).
  bool AdapterClaim(uint8_t address, const uint8_t* name, uint64_t nowMs, J1939BusOutput& out);
  void AdapterRelease(uint8_t address);
  // The adapter was reset: it holds no address and has no transfer in progress.
  void ResetAdapter();
  void Tick(uint64_t nowMs, J1939BusOutput& out);

  // Frames the adapter put on the bus, oldest first (the latest 4096).
  std::vector<J1939Frame> AdapterFrames() const { return {sent_.begin(), sent_.end()}; }
  uint64_t AdapterFrameCount() const { return sentCount_; }
  // Whole messages the node at `address` received.
  std::vector<J1939Message> NodeReceived(uint8_t address) const;
  size_t AdapterSessions() const { return transport_->OpenSessions(); }
  J1939TransportStats AdapterTransportStats() const { return transport_->Stats(); }
  bool AdapterHolds(uint8_t address) const;

 private:
  static constexpr int kFromAdapter = -1;
  static constexpr int kFromOutside = -2;
  using Queue = std::deque<std::pair<J1939Frame, int>>;

  void Put(Queue& queue, const std::vector<J1939Frame>& frames, int origin);
  void Pump(Queue& queue, uint64_t nowMs, J1939BusOutput& out);
  void AdapterSees(const J1939Frame& frame, uint64_t nowMs, Queue& queue, J1939BusOutput& out);

  std::vector<std::unique_ptr<J1939Node>> nodes_;
  std::unique_ptr<J1939Transport> transport_;
  std::map<uint8_t, J1939AddressClaim> claims_;  // the adapter's, by address
  bool reassembly_ = false;
  std::deque<J1939Frame> sent_;
  uint64_t sentCount_ = 0;
};

}  // namespace zel::sim
