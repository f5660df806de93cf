/*
 * Converts between J1939 frames, whole messages and the bus form, and runs the J1939 transport
 * protocol for one owner. Incoming transfers live in receiving_, keyed by (sender, receiver or
 * FF); outgoing connections live in sending_, keyed by (our source, destination). OnFrame routes
 * TP.CM frames to OnControl and TP.DT frames to OnData, and Tick aborts sessions whose deadline
 * has passed. A BAM is received packet by packet but sent all at once without a session, while
 * RTS/CTS sending waits for each CTS and ends on EOM or abort. The owns_ callback decides which
 * destinations an RTS is accepted for, and stats_ counts transfers sent, received and aborted.
 */
#include "zelsim/j1939_transport.h"

#include <algorithm>
#include <cstring>

namespace zel::sim {
namespace {

// TP.CM control bytes, carried in the first data byte.
constexpr uint8_t kRts = 0x10;
constexpr uint8_t kCts = 0x11;
constexpr uint8_t kEom = 0x13;
constexpr uint8_t kBam = 0x20;
constexpr uint8_t kAbort = 0xFF;

// Abort reasons, carried in the second byte of an abort.
constexpr uint8_t kAbortBusy = 1;         // already in a connection with that node
constexpr uint8_t kAbortTimeout = 3;      // a peer fell silent
constexpr uint8_t kAbortBadSequence = 7;  // a packet out of order
constexpr uint8_t kAbortTooLong = 9;      // more than 1785 bytes
constexpr uint8_t kNoLimit = 0xFF;        // RTS: no limit of packets per CTS
constexpr size_t kPacketsPerCts = 16;     // what this node asks for at a time
constexpr uint8_t kTransportPriority = 7;

// Time-outs in milliseconds; each one arms a session's deadlineMs, which Tick checks.
constexpr uint64_t kT1Ms = 750;   // between packets
constexpr uint64_t kT2Ms = 1250;  // after a CTS, for its packets
constexpr uint64_t kT3Ms = 1250;  // after the packets (or the RTS), for a CTS or EOM
constexpr uint64_t kT4Ms = 1050;  // after a CTS that holds the connection

// Three bytes least significant first; only 2 bits of the third byte count, giving an 18-bit PGN.
uint32_t PgnOf(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2] & 0x03) << 16;
}

// Seven data bytes per packet, rounded up: 9 bytes need 2 packets and 1785 need 255.
size_t PacketsFor(size_t size) { return (size + 6) / 7; }

bool ValidSize(size_t size, size_t packets) {
  // The announced packet count must match the size exactly, and 8 bytes or fewer never go by
  // transport.
  return size > 8 && size <= kMaxJ1939Data && packets == PacketsFor(size);
}

// The PGN the frames carry: for PDU1 (PF below F0) the low byte belongs to the destination.
uint32_t NormalPgn(uint32_t pgn) {
  // Example: 0xEA25 becomes 0xEA00, while 0xFEEC (PF FE) is kept as it is.
  pgn &= 0x3FFFF;
  return ((pgn >> 8) & 0xFF) < 0xF0 ? (pgn & 0x3FF00) : pgn;
}

}  // namespace

// ---- Frames and messages ------------------------------------------------------------------

J1939Frame J1939Frame::Make(uint32_t pgn, uint8_t priority, uint8_t source, uint8_t destination,
                            const uint8_t* data, size_t length) {
  J1939Frame f;
  // Frames always carry the normalised PGN. The destination is kept only when IsPdu1 holds, else
  // it becomes FF, and data beyond 8 bytes is dropped.
  f.pgn = NormalPgn(pgn);
  f.priority = priority & 0x07;
  f.source = source;
  f.destination = f.IsPdu1() ? destination : kGlobalAddress;
  f.length = static_cast<uint8_t>(std::min<size_t>(length, 8));
  if (f.length > 0) std::memcpy(f.data, data, f.length);
  return f;
}

bool J1939Frame::FromBus(const BusMessage& message, J1939Frame& frame) {
  BusMessage j1939;
  const BusMessage* m = &message;
  if (message.protocol == BusProtocol::kCan) {
    if (!CanToJ1939(message, j1939)) return false;
    m = &j1939;
  } else if (message.protocol != BusProtocol::kJ1939) {
    return false;
  }
  // The bus form is 3 PGN bytes, priority, source and destination, then 0 to 8 data bytes. CAN
  // messages are first converted by CanToJ1939.
  if (m->length < 6 || m->length > 14) return false;
  frame =
      Make(PgnOf(m->bytes), m->bytes[3], m->bytes[4], m->bytes[5], m->bytes + 6, m->length - 6u);
  return true;
}

BusMessage J1939Frame::ToBus() const {
  return BusMessage::J1939(pgn, priority, source, destination, data, length);
}

bool J1939Message::FromBus(const BusMessage& message, J1939Message& out) {
  // Unlike the frame form, this accepts any data length, as reassembled messages need; only
  // J1939-form input is taken.
  if (message.protocol != BusProtocol::kJ1939 || message.length < 6) return false;
  out.pgn = NormalPgn(PgnOf(message.bytes));
  out.priority = message.bytes[3] & 0x07;
  out.source = message.bytes[4];
  const bool pdu1 = ((out.pgn >> 8) & 0xFF) < 0xF0;
  out.destination = pdu1 ? message.bytes[5] : kGlobalAddress;
  out.data.assign(message.bytes + 6, message.bytes + message.length);
  return true;
}

BusMessage J1939Message::ToBus() const {
  return BusMessage::J1939(pgn, priority, source, destination, data.data(), data.size());
}

// ---- Transport protocol -------------------------------------------------------------------

J1939Frame J1939Transport::Control(uint8_t source, uint8_t destination, const uint8_t (&bytes)[5],
                                   uint32_t pgn) {
  // Every control frame has 5 control bytes, then the carried PGN least significant byte first,
  // and goes at priority 7.
  const uint8_t data[8] = {bytes[0],
                           bytes[1],
                           bytes[2],
                           bytes[3],
                           bytes[4],
                           static_cast<uint8_t>(pgn),
                           static_cast<uint8_t>(pgn >> 8),
                           static_cast<uint8_t>(pgn >> 16)};
  return J1939Frame::Make(kPgnTpCm, kTransportPriority, source, destination, data, 8);
}

J1939Frame J1939Transport::Abort(uint8_t source, uint8_t destination, uint8_t reason,
                                 uint32_t pgn) {
  return Control(source, destination, {kAbort, reason, 0xFF, 0xFF, 0xFF}, pgn);
}

J1939Frame J1939Transport::DataPacket(const Session& session, size_t sequence) {
  uint8_t data[8];
  // Unused bytes of the last packet stay FF: for 9 bytes, packet 2 carries bytes 7 and 8, then
  // five FF.
  std::memset(data, 0xFF, sizeof data);
  data[0] = static_cast<uint8_t>(sequence);
  const size_t offset = (sequence - 1) * 7;
  const size_t size = session.message.data.size();
  const size_t count = offset < size ? std::min<size_t>(7, size - offset) : 0;
  if (count > 0) std::memcpy(data + 1, session.message.data.data() + offset, count);
  return J1939Frame::Make(kPgnTpDt, kTransportPriority, session.message.source,
                          session.message.destination, data, 8);
}

bool J1939Transport::OnFrame(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out,
                             std::vector<J1939Message>& done) {
  if (frame.pgn == kPgnTpCm && frame.length == 8) {
    OnControl(frame, nowMs, out);
    return true;
  }
  if (frame.pgn == kPgnTpDt && frame.length == 8) {
    OnData(frame, nowMs, out, done);
    return true;
  }
  // Short TP frames still return true, so the caller never treats them as ordinary messages.
  return frame.pgn == kPgnTpCm || frame.pgn == kPgnTpDt;  // short ones: malformed, dropped
}

void J1939Transport::OnControl(const J1939Frame& frame, uint64_t nowMs,
                               std::vector<J1939Frame>& out) {
  const uint8_t s = frame.source;
  const uint8_t d = frame.destination;
  const uint32_t carried = PgnOf(frame.data + 5);
  switch (frame.data[0]) {
    case kBam: {
      const size_t size = frame.data[1] | static_cast<size_t>(frame.data[2]) << 8;
      const size_t packets = frame.data[3];
      // A BAM is accepted only to FF with a valid size, from any source and without checking
      // owns_. A new BAM from the same source replaces the one in progress, which counts as
      // aborted.
      if (d != kGlobalAddress || !ValidSize(size, packets)) return;
      if (receiving_.erase({s, kGlobalAddress}) > 0) ++stats_.aborted;  // a new one replaces it
      Session session;
      session.message.pgn = NormalPgn(carried);
      session.message.priority = frame.priority;
      session.message.source = s;
      session.message.destination = kGlobalAddress;
      // The data starts as FF so it has its full size before any packet arrives.
      session.message.data.assign(size, 0xFF);
      session.packets = packets;
      session.broadcast = true;
      session.deadlineMs = nowMs + kT1Ms;
      receiving_[{s, kGlobalAddress}] = std::move(session);
      return;
    }
    case kRts:
      // An RTS is accepted only to an address owns_ reports; others are ignored without an abort.
      if (d != kGlobalAddress && owns_(d)) OnRequestToSend(frame, nowMs, out);
      return;
    case kCts:
      OnClearToSend(frame, nowMs, out);
      return;
    case kEom:
      // EOM comes from the receiver of our connection, so its key is (the frame's destination, the
      // frame's source).
      if (sending_.erase({d, s}) > 0) ++stats_.sent;
      return;
    case kAbort:
      // From the sender of a transfer to us, or from the receiver of ours.
      if (receiving_.erase({s, d}) > 0) ++stats_.aborted;
      if (sending_.erase({d, s}) > 0) ++stats_.aborted;
      return;
    default:
      return;
  }
}

void J1939Transport::OnRequestToSend(const J1939Frame& frame, uint64_t nowMs,
                                     std::vector<J1939Frame>& out) {
  const uint8_t s = frame.source;
  const uint8_t d = frame.destination;
  const uint32_t carried = PgnOf(frame.data + 5);
  const size_t size = frame.data[1] | static_cast<size_t>(frame.data[2]) << 8;
  const size_t packets = frame.data[3];
  // A bad size or packet count is refused with an abort: reason 9 when the size is over the
  // maximum, reason 1 otherwise.
  if (!ValidSize(size, packets)) {
    out.push_back(Abort(d, s, size > kMaxJ1939Data ? kAbortTooLong : kAbortBusy, carried));
    return;
  }
  // A second RTS from the same node replaces the connection it had open (J1939-21).
  if (receiving_.erase({s, d}) > 0) ++stats_.aborted;
  Session session;
  session.message.pgn = NormalPgn(carried);
  session.message.priority = frame.priority;
  session.message.source = s;
  session.message.destination = d;
  session.message.data.assign(size, 0xFF);
  session.packets = packets;
  // The sender's limit of packets per CTS, kept in windowEnd until the first CTS.
  session.windowEnd = frame.data[4] == 0 ? kNoLimit : frame.data[4];
  Session& kept = receiving_[{s, d}] = std::move(session);
  AskForPackets(kept, nowMs, out);
}

void J1939Transport::AskForPackets(Session& session, uint64_t nowMs, std::vector<J1939Frame>& out) {
  // The sender's limit applies only to the first CTS (next still 1); later CTS frames ask for up
  // to 16. Example: 40 packets with no limit give windows 1-16, 17-32 and 33-40; with an RTS limit
  // of 4, the first window is 1-4 and the next is 5-20.
  const size_t senderLimit = session.next == 1 ? session.windowEnd : kNoLimit;
  const size_t count = std::min({session.packets - session.next + 1, kPacketsPerCts, senderLimit});
  session.windowEnd = session.next + count - 1;
  // windowEnd now marks the last packet of this window, after which OnData sends the next CTS.
  session.deadlineMs = nowMs + kT2Ms;
  out.push_back(
      Control(session.message.destination, session.message.source,
              {kCts, static_cast<uint8_t>(count), static_cast<uint8_t>(session.next), 0xFF, 0xFF},
              session.message.pgn));
}

void J1939Transport::OnClearToSend(const J1939Frame& frame, uint64_t nowMs,
                                   std::vector<J1939Frame>& out) {
  // Our sending session is keyed (us, them), which are the CTS frame's destination and source.
  auto it = sending_.find({frame.destination, frame.source});
  if (it == sending_.end()) return;
  Session& session = it->second;
  const size_t count = frame.data[1];
  const size_t next = frame.data[2];
  if (count == 0) {  // hold the connection open
    session.deadlineMs = nowMs + kT4Ms;
    return;
  }
  // A next packet outside 1..packets aborts the connection with reason 7.
  if (next < 1 || next > session.packets) {
    out.push_back(Abort(frame.destination, frame.source, kAbortBadSequence, session.message.pgn));
    sending_.erase(it);
    ++stats_.aborted;
    return;
  }
  // Example: with 20 packets, a CTS for 16 from packet 17 sends only 17 to 20, because last is
  // capped at the packet count.
  const size_t last = std::min(session.packets, next + count - 1);
  for (size_t sequence = next; sequence <= last; ++sequence) {
    out.push_back(DataPacket(session, sequence));
  }
  // The session now waits T3 for the next CTS or the EOM.
  session.next = last + 1;
  session.deadlineMs = nowMs + kT3Ms;
}

void J1939Transport::OnData(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out,
                            std::vector<J1939Message>& done) {
  auto it = receiving_.find({frame.source, frame.destination});
  if (it == receiving_.end()) return;
  Session& session = it->second;
  const size_t sequence = frame.data[0];
  // Sequence numbers below next, including 0, are treated as repeats and ignored.
  if (sequence < session.next) return;  // a repeated packet
  // A gap ends the session: a connection is aborted toward the sender with reason 7, a BAM is
  // dropped silently.
  if (sequence != session.next) {
    if (!session.broadcast) {
      out.push_back(Abort(frame.destination, frame.source, kAbortBadSequence, session.message.pgn));
    }
    receiving_.erase(it);
    ++stats_.aborted;
    return;
  }
  // next never exceeds packets here, so the offset lies within the data and the last packet copies
  // only what remains.
  const size_t offset = (sequence - 1) * 7;
  const size_t size = session.message.data.size();
  std::memcpy(session.message.data.data() + offset, frame.data + 1,
              std::min<size_t>(7, size - offset));
  ++session.next;
  session.deadlineMs = nowMs + kT1Ms;
  // After the last packet, a connection answers EOM with the size and packet count; the message
  // then moves to done and the session ends.
  if (session.next > session.packets) {
    if (!session.broadcast) {
      out.push_back(Control(session.message.destination, session.message.source,
                            {kEom, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(session.packets), 0xFF},
                            session.message.pgn));
    }
    done.push_back(std::move(session.message));
    receiving_.erase(it);
    ++stats_.received;
    return;
  }
  // Broadcasts never send CTS; a connection asks for the next window once the current one is
  // filled.
  if (!session.broadcast && session.next > session.windowEnd) AskForPackets(session, nowMs, out);
}

bool J1939Transport::Send(const J1939Message& message, uint64_t nowMs,
                          std::vector<J1939Frame>& out) {
  const size_t size = message.data.size();
  // Only 9 bytes up to the maximum go by transport; anything smaller or larger returns false with
  // nothing sent.
  if (size <= 8 || size > kMaxJ1939Data) return false;
  Session session;
  session.message = message;
  session.message.pgn = NormalPgn(message.pgn);
  session.packets = PacketsFor(size);
  const uint8_t sizeLow = static_cast<uint8_t>(size);
  const uint8_t sizeHigh = static_cast<uint8_t>(size >> 8);
  const uint8_t packets = static_cast<uint8_t>(session.packets);
  // A broadcast is emitted whole: the BAM and every data packet go into `out` at once and count as
  // sent, with no session kept.
  if (message.destination == kGlobalAddress) {
    session.broadcast = true;
    out.push_back(Control(message.source, kGlobalAddress, {kBam, sizeLow, sizeHigh, packets, 0xFF},
                          session.message.pgn));
    for (size_t sequence = 1; sequence <= session.packets; ++sequence) {
      out.push_back(DataPacket(session, sequence));
    }
    ++stats_.sent;
    return true;
  }
  const Key key{message.source, message.destination};
  // Only one connection per source and destination pair can be open at a time.
  if (sending_.count(key) > 0) return false;
  // The RTS asks for no packet limit and waits T3 for the first CTS.
  session.deadlineMs = nowMs + kT3Ms;
  out.push_back(Control(message.source, message.destination,
                        {kRts, sizeLow, sizeHigh, packets, kNoLimit}, session.message.pgn));
  sending_[key] = std::move(session);
  return true;
}

void J1939Transport::Tick(uint64_t nowMs, std::vector<J1939Frame>& out) {
  // When a reception expires, a connection is aborted toward its sender with reason 3, while a BAM
  // is dropped silently.
  for (auto it = receiving_.begin(); it != receiving_.end();) {
    if (nowMs < it->second.deadlineMs) {
      ++it;
      continue;
    }
    const J1939Message& m = it->second.message;
    if (!it->second.broadcast) out.push_back(Abort(m.destination, m.source, kAbortTimeout, m.pgn));
    it = receiving_.erase(it);
    ++stats_.aborted;
  }
  // Expired outgoing connections are always aborted toward the receiver.
  for (auto it = sending_.begin(); it != sending_.end();) {
    if (nowMs < it->second.deadlineMs) {
      ++it;
      continue;
    }
    const J1939Message& m = it->second.message;
    out.push_back(Abort(m.source, m.destination, kAbortTimeout, m.pgn));
    it = sending_.erase(it);
    ++stats_.aborted;
  }
}

}  // namespace zel::sim
