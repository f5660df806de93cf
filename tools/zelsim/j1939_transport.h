#pragma once
// The J1939 transport protocol of one node on the simulated bus: messages of 9 to 1785 data
// bytes carried in 8-byte frames.
//   TP.CM (PGN EC00), control byte first, the PGN of the carried message in bytes 5..7:
//     RTS   10 size(2) packets maxPerCts PGN     a connection to one destination
//     CTS   11 count next FF FF PGN              the receiver asks for `count` packets
//     EOM   13 size(2) packets FF PGN            the receiver has the whole message
//     BAM   20 size(2) packets FF PGN            a broadcast to all (destination FF)
//     Abort FF reason FF FF FF PGN
//   TP.DT (PGN EB00): sequence number (1..255), 7 data bytes (FF after the end).
// Example: the 39-byte broadcast of PGN FEE3 from 00 is
//   EC FF 00 #20 27 00 06 FF E3 FE 00 and six EB FF 00 #01 ..  #06 ..
//
// Receiving: broadcasts from every node, and connections to an address the node owns (it
// answers CTS and EOM, and aborts what it cannot take). Sending: a broadcast goes out whole at
// once (the simulated bus has no pacing); a connection sends its RTS and then the packets
// each CTS asks for. Peers that fall silent are given up after the standard time-outs (T1
// 750 ms between packets of a broadcast or after the last CTS's packets, T2/T3 1250 ms waiting
// for packets or a CTS, T4 1050 ms after a hold), with an abort for connections.
//
// Not thread-safe: the owner serialises calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "zelsim/bus_message.h"

namespace zel::sim {

inline constexpr uint32_t kPgnRequest = 0xEA00;
inline constexpr uint32_t kPgnAddressClaim = 0xEE00;
inline constexpr uint32_t kPgnAcknowledgement = 0xE800;
inline constexpr uint32_t kPgnTpCm = 0xEC00;
inline constexpr uint32_t kPgnTpDt = 0xEB00;
inline constexpr size_t kMaxJ1939Data = 1785;
inline constexpr uint8_t kGlobalAddress = 0xFF;
inline constexpr uint8_t kNullAddress = 0xFE;

// One CAN frame of J1939 (at most 8 data bytes). For a PDU1 PGN (PF below F0) the PGN's low
// byte is 0 and the destination is carried apart; for PDU2 the destination is FF.
struct J1939Frame {
  uint32_t pgn = 0;
  uint8_t priority = 6;
  uint8_t source = kNullAddress;
  uint8_t destination = kGlobalAddress;
  uint8_t length = 0;
  uint8_t data[8] = {};

  static J1939Frame Make(uint32_t pgn, uint8_t priority, uint8_t source, uint8_t destination,
                         const uint8_t* data, size_t length);
  // From a bus message in J1939 form (at most 8 data bytes) or a 29-bit CAN frame.
  static bool FromBus(const BusMessage& message, J1939Frame& frame);
  BusMessage ToBus() const;
  bool IsPdu1() const { return ((pgn >> 8) & 0xFF) < 0xF0; }
};

// A whole J1939 message of any length up to 1785 data bytes.
struct J1939Message {
  uint32_t pgn = 0;
  uint8_t priority = 6;
  uint8_t source = kNullAddress;
  uint8_t destination = kGlobalAddress;
  std::vector<uint8_t> data;

  static bool FromBus(const BusMessage& message, J1939Message& out);  // J1939 form only
  BusMessage ToBus() const;
};

struct J1939TransportStats {
  uint64_t received = 0;  // whole messages reassembled
  uint64_t sent = 0;      // whole messages sent (broadcast, or acknowledged by EOM)
  uint64_t aborted = 0;   // sessions ended by an abort, a time-out or a bad packet
};

class J1939Transport {
 public:
  // `owns(address)`: whether this node answers connections to `address`.
  explicit J1939Transport(std::function<bool(uint8_t)> owns) : owns_(std::move(owns)) {}

  // A frame seen on the bus. True when it is a transport-protocol frame (TP.CM or TP.DT),
  // which this node then has handled; frames it answers with go to `out`, messages it
  // completed to `done`.
  bool OnFrame(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out,
               std::vector<J1939Message>& done);
  // Starts sending `message` (9..1785 data bytes): a broadcast when its destination is FF,
  // else a connection. False when it cannot be sent (size, or a connection from this source to
  // that destination still in progress).
  bool Send(const J1939Message& message, uint64_t nowMs, std::vector<J1939Frame>& out);
  // Gives up sessions whose peer went silent.
  void Tick(uint64_t nowMs, std::vector<J1939Frame>& out);

  size_t OpenSessions() const { return receiving_.size() + sending_.size(); }
  const J1939TransportStats& Stats() const { return stats_; }

 private:
  using Key = std::pair<uint8_t, uint8_t>;  // source, destination of the carried message
  struct Session {
    J1939Message message;
    size_t packets = 0;
    size_t next = 1;       // next sequence number expected (receiving) or to send (sending)
    size_t windowEnd = 0;  // last packet the current CTS covers
    bool broadcast = false;
    uint64_t deadlineMs = 0;
  };

  void OnControl(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out);
  void OnData(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out,
              std::vector<J1939Message>& done);
  void OnRequestToSend(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out);
  void OnClearToSend(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out);
  void AskForPackets(Session& session, uint64_t nowMs, std::vector<J1939Frame>& out);
  static J1939Frame Control(uint8_t source, uint8_t destination, const uint8_t (&bytes)[5],
                            uint32_t pgn);
  static J1939Frame DataPacket(const Session& session, size_t sequence);
  static J1939Frame Abort(uint8_t source, uint8_t destination, uint8_t reason, uint32_t pgn);

  std::function<bool(uint8_t)> owns_;
  std::map<Key, Session> receiving_;
  std::map<Key, Session> sending_;
  J1939TransportStats stats_;
};

}  // namespace zel::sim
