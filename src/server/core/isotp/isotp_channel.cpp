/*
 * Runs ISO 15765 transport over CAN for one channel: received frames are matched to flow-control
 * entries, and each entry owns a receive session at the same index in rx_. Frames with no entry
 * can only deliver Single Frames that pass the filter list. One send runs at a time through tx_
 * while later ones wait in a ring queue. Every result leaves through ChannelOutput. The caller
 * must feed frame confirmations to OnConfirmed and call OnTime by NextDeadline, because every
 * N_As, N_Bs, N_Cr and separation wait is only a stored deadline.
 */
#include "server/core/isotp/isotp_channel.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/result_codes.h"

namespace zel::isotp {
namespace {

using namespace iso15765;

// With an address byte the entry's extension goes into the frame; otherwise kNoAddress tells the
// encoders to leave that byte out.
int AddressByte(uint8_t type, uint8_t ext) { return HasAddressByte(type) ? ext : kNoAddress; }

}  // namespace

void IsoTpChannel::Reset() {
  flowControlCount_ = 0;
  filterCount_ = 0;
  filterMode_ = FilterMode::kDiscardAll;
  tx_.state = TxState::kIdle;
  for (RxSession& s : rx_) s.active = false;
  queueHead_ = 0;
  queueCount_ = 0;
}

// Entries match on type, incoming identifier and incoming extension. Bytes 13 and 14 form stminTx
// little-endian, so 0x10,0x00 gives 16.
int16_t IsoTpChannel::AddFlowControls(const uint8_t* data, uint32_t length) {
  const uint32_t entries = length / kFlowControlEntrySize;
  // Entries for an incoming identifier already in the table replace it in place.
  int added = 0;
  for (uint32_t n = 0; n < entries; ++n) {
    const uint8_t* p = data + n * kFlowControlEntrySize;
    bool known = false;
    for (int i = 0; i < flowControlCount_; ++i) {
      known = known || (flowControls_[i].type == p[0] && flowControls_[i].inId == GetU32Be(p + 1) &&
                        flowControls_[i].inExt == p[5]);
    }
    if (!known) ++added;
  }
  // The limit is checked before anything is written, so a refused batch leaves the table as it
  // was.
  if (flowControlCount_ + added > kMaxFlowControls) return ERR_MAX_FILTERS_EXCEEDED;
  for (uint32_t n = 0; n < entries; ++n) {
    const uint8_t* p = data + n * kFlowControlEntrySize;
    FlowControlEntry e{p[0],  GetU32Be(p + 1), p[5],  GetU32Be(p + 6),
                       p[10], p[11],           p[12], static_cast<uint16_t>(p[13] | p[14] << 8)};
    int at = flowControlCount_;
    for (int i = 0; i < flowControlCount_; ++i) {
      if (flowControls_[i].type == e.type && flowControls_[i].inId == e.inId &&
          flowControls_[i].inExt == e.inExt) {
        at = i;
      }
    }
    // A new entry takes the slot just past the table, and that slot may hold a session left from
    // an earlier, cleared entry. It is stopped here. A replaced entry keeps its running session.
    if (at == flowControlCount_) {
      rx_[at].active = false;
      ++flowControlCount_;
    }
    flowControls_[at] = e;
  }
  return kOk;
}

void IsoTpChannel::ClearFlowControls(ChannelOutput& out) {
  for (int i = 0; i < flowControlCount_; ++i) {
    // Receptions under way are ended with kNError before their entries go, so each one is reported
    // once.
    if (rx_[i].active) RxError(rx_[i], kNError, out);
  }
  flowControlCount_ = 0;
  // A send waiting for a Flow Control has lost the entry that says where it comes from.
  if (tx_.state != TxState::kIdle && tx_.fc >= 0) tx_.fc = -1;
}

int16_t IsoTpChannel::AddFilters(const uint8_t* data, uint32_t length) {
  const uint32_t entries = length / kFilterEntrySize;
  // A batch that would overflow is refused whole. Otherwise it is appended after the existing
  // entries and switches the channel to list mode.
  if (filterCount_ + static_cast<int>(entries) > kMaxFilters) return ERR_MAX_FILTERS_EXCEEDED;
  for (uint32_t n = 0; n < entries; ++n) {
    const uint8_t* p = data + n * kFilterEntrySize;
    filters_[filterCount_++] = {p[0], GetU32Be(p + 1), p[5], GetU32Be(p + 6), p[10]};
  }
  filterMode_ = FilterMode::kList;
  return kOk;
}

void IsoTpChannel::SetPassAll() {
  filterCount_ = 0;
  filterMode_ = FilterMode::kPassAll;
}

void IsoTpChannel::SetDiscardAll() {
  filterCount_ = 0;
  filterMode_ = FilterMode::kDiscardAll;
}

// An address passes when its identifier equals the entry's header under the mask. For example,
// mask 0x7F0 with header 0x7E0 passes 0x7E8. With addressing that carries an extension byte, that
// byte must also match under its own mask.
bool IsoTpChannel::Passes(const Address& a) const {
  if (filterMode_ == FilterMode::kPassAll) return true;
  if (filterMode_ == FilterMode::kDiscardAll) return false;
  for (int i = 0; i < filterCount_; ++i) {
    const FilterEntry& f = filters_[i];
    if (f.type != a.type || (a.id & f.mask) != (f.header & f.mask)) continue;
    if (HasAddressByte(a.type) && (a.ext & f.extMask) != (f.extHeader & f.extMask)) continue;
    return true;
  }
  return false;
}

// The first entry wins that has the same identifier width and the exact identifier. With an
// address byte, its first data byte must also equal inExt, so an empty frame never matches that
// entry.
int IsoTpChannel::FlowControlFor(const CanFrame& frame) const {
  for (int i = 0; i < flowControlCount_; ++i) {
    const FlowControlEntry& e = flowControls_[i];
    if (Is29Bit(e.type) != frame.extended || e.inId != frame.id) continue;
    if (HasAddressByte(e.type) && (frame.length == 0 || frame.data[0] != e.inExt)) continue;
    return i;
  }
  return -1;
}

void IsoTpChannel::OnFrame(const CanFrame& frame, ChannelOutput& out, Micros now) {
  const int fc = FlowControlFor(frame);
  if (fc < 0) {
    OnUnmatchedFrame(frame, out);
    return;
  }
  const FlowControlEntry& e = flowControls_[fc];
  const Pdu pdu = Decode(frame, HasAddressByte(e.type));
  // A Flow Control counts only if the send is waiting for one on this same entry. After
  // ClearFlowControls sets tx_.fc to -1, none counts, and the wait ends by timeout.
  if (pdu.type == PduType::kFlowControl) {
    // Flow Controls are for our own send; one nobody waits for is ignored.
    if (tx_.state == TxState::kWaitFlowControl && tx_.fc == fc) OnFlowControl(pdu, out, now);
    return;
  }
  OnEntryPdu(fc, frame, pdu, out, now);
}

// A frame without a flow-control entry: only a Single Frame can be taken (a segmented
// message is not acknowledged), with the addressing of the first filter entry it passes.
void IsoTpChannel::OnUnmatchedFrame(const CanFrame& frame, ChannelOutput& out) {
  Address a;
  a.id = frame.id;
  if (filterMode_ == FilterMode::kDiscardAll) return;
  if (filterMode_ == FilterMode::kPassAll) {
    a.type = frame.extended ? kExtended : kStandard;
  } else {
    bool found = false;
    // The type comes from the first filter of the frame's identifier width under which the address
    // passes. Passes checks the whole list, so the matching entry may be a different one.
    for (int i = 0; i < filterCount_ && !found; ++i) {
      if (Is29Bit(filters_[i].type) != frame.extended) continue;
      a.type = filters_[i].type;
      a.ext = HasAddressByte(a.type) && frame.length > 0 ? frame.data[0] : 0;
      found = Passes(a);
    }
    if (!found) return;
  }
  const Pdu pdu = Decode(frame, HasAddressByte(a.type));
  if (pdu.type != PduType::kSingle) return;
  out.Indicate(kActualMessage, a, pdu.data, pdu.length, false);
}

void IsoTpChannel::OnEntryPdu(int fc, const CanFrame& frame, const Pdu& pdu, ChannelOutput& out,
                              Micros now) {
  const FlowControlEntry& e = flowControls_[fc];
  RxSession& s = rx_[fc];
  Address source{e.type, frame.id, e.inExt};
  // Filters apply to entry traffic too, so an entry without a passing filter drops its frames
  // silently.
  if (!Passes(source)) return;
  switch (pdu.type) {
    case PduType::kSingle:
      // A new Single or First Frame ends a reception under way with kNUnexpectedPdu, and the new
      // one takes over.
      if (s.active) RxError(s, kNUnexpectedPdu, out);
      out.Indicate(kActualMessage, source, pdu.data, pdu.length, false);
      break;
    case PduType::kFirst:
      if (s.active) RxError(s, kNUnexpectedPdu, out);
      // A length that needs the escaped form or exceeds the buffer is refused with an Overflow
      // Flow Control. source is set before RxError so the error names the sender.
      if (pdu.escapedLength || pdu.length > kMaxDataLength) {
        SendFlowControl(e, kOverflow, out);
        s.source = source;
        RxError(s, kNBufferOverflow, out);
        return;
      }
      out.Indicate(kFirstFrameIndication, source, nullptr, 0, false);
      // Answered at once, before anything else: the sender waits at most N_Bs for it.
      SendFlowControl(e, kContinueToSend, out);
      s.active = true;
      s.source = source;
      s.length = pdu.length;
      s.received = pdu.dataLength;
      std::memcpy(s.data, pdu.data, pdu.dataLength);
      s.sequence = 1;
      s.blockCount = 0;
      s.deadline = now + timing_.nCrUs;
      break;
    case PduType::kConsecutive: {
      if (!s.active) return;  // nothing under way: ignored
      // The first Consecutive Frame expected is 1, and the count wraps 15 to 0. Any gap ends the
      // reception.
      if (pdu.sequence != s.sequence) {
        RxError(s, kNWrongSn, out);
        return;
      }
      // take stops at the announced length. For a 20-byte message with 6 bytes received and a
      // 7-byte frame, take is 7, reaching 13, and the next frame completes it.
      const uint32_t take = std::min<uint32_t>(pdu.dataLength, s.length - s.received);
      std::memcpy(s.data + s.received, pdu.data, take);
      s.received += take;
      s.sequence = static_cast<uint8_t>((s.sequence + 1) & 0x0F);
      if (s.received == s.length) {
        s.active = false;
        out.Indicate(kActualMessage, s.source, s.data, s.length, false);
        return;
      }
      // After every blockSize Consecutive Frames the receiver grants another block. A block size
      // of 0 means a single Flow Control covers the whole message.
      if (e.blockSize != 0 && ++s.blockCount == e.blockSize) {
        s.blockCount = 0;
        SendFlowControl(e, kContinueToSend, out);
      }
      s.deadline = now + timing_.nCrUs;
      break;
    }
    default:
      break;
  }
}

void IsoTpChannel::SendFlowControl(const FlowControlEntry& e, uint8_t status, ChannelOutput& out) {
  CanFrame frame;
  frame.extended = Is29Bit(e.type);
  frame.id = e.outId;
  EncodeFlowControl(frame, AddressByte(e.type, e.outExt), status, e.blockSize, e.stmin);
  out.SendFrame(frame, true);
}

void IsoTpChannel::RxError(RxSession& s, uint8_t code, ChannelOutput& out) {
  s.active = false;
  out.Indicate(kReceiveErrorIndication, s.source, &code, 1, false);
}

void IsoTpChannel::Send(const uint8_t* message, uint32_t length, uint32_t notifyId,
                        ChannelOutput& out, Micros now) {
  if (tx_.state == TxState::kIdle) {
    Start(message, length, notifyId, out, now);
    return;
  }
  // A message with no queue room, or one too long to keep, is never started. It still gets a
  // kConfirm and SendFinished, so the caller's notify id is always released.
  if (queueCount_ == kQueuedSends || length > kMaxMessageSize) {
    // No room to keep it: it ends at once, reported like any failed send.
    Address a;
    if (length >= kHeaderSize) a = {message[0], GetU32Be(message + 1), message[5]};
    const uint8_t result = kNError;
    out.Indicate(kConfirm, a, &result, 1, false);
    out.SendFinished(notifyId);
    return;
  }
  // The free slot follows the queued ones: head 3, count 2, 4 slots gives slot 1.
  QueuedSend& q = queue_[(queueHead_ + queueCount_) % kQueuedSends];
  std::memcpy(q.message, message, length);
  q.length = length;
  q.notifyId = notifyId;
  ++queueCount_;
}

void IsoTpChannel::Start(const uint8_t* message, uint32_t length, uint32_t notifyId,
                         ChannelOutput& out, Micros now) {
  tx_.notifyId = notifyId;
  // target is cleared first, so a message refused here is confirmed with an empty address.
  tx_.target = {};
  if (length < kHeaderSize || length > kMaxMessageSize || !IsValidType(message[0])) {
    Finish(kNError, out, now);
    return;
  }
  tx_.target = {message[0], GetU32Be(message + 1), message[5]};
  tx_.length = length - kHeaderSize;
  std::memcpy(tx_.data, message + kHeaderSize, tx_.length);
  const bool addressByte = HasAddressByte(tx_.target.type);
  const int address = AddressByte(tx_.target.type, tx_.target.ext);
  CanFrame frame;
  frame.extended = Is29Bit(tx_.target.type);
  frame.id = tx_.target.id;
  if (tx_.length == 0) {
    Finish(kNError, out, now);  // an empty message has no Single Frame
    return;
  }
  // Short enough for one frame: only the transmit confirmation is awaited, within N_As.
  if (tx_.length <= SingleFrameMax(addressByte)) {
    EncodeSingle(frame, address, tx_.data, tx_.length);
    tx_.state = TxState::kWaitConfirmLast;
    tx_.deadline = now + timing_.nAsUs;
    out.SendFrame(frame, false);
    return;
  }
  // Segmented: the Flow Control comes on the incoming identifier of the entry whose
  // outgoing identifier is the target.
  tx_.fc = -1;
  // The matching entry's incoming identifier is where the receiver's Flow Control will arrive.
  // Without one, a segmented send cannot proceed and fails at once.
  for (int i = 0; i < flowControlCount_ && tx_.fc < 0; ++i) {
    const FlowControlEntry& e = flowControls_[i];
    if (e.type == tx_.target.type && e.outId == tx_.target.id &&
        (!addressByte || e.outExt == tx_.target.ext)) {
      tx_.fc = i;
    }
  }
  if (tx_.fc < 0) {
    Finish(kNError, out, now);
    return;
  }
  EncodeFirst(frame, address, tx_.length, tx_.data);
  tx_.offset = FirstFrameData(addressByte);
  tx_.sequence = 1;
  tx_.waits = 0;
  tx_.state = TxState::kWaitConfirmFirst;
  tx_.deadline = now + timing_.nAsUs;
  out.SendFrame(frame, false);
}

void IsoTpChannel::OnFlowControl(const Pdu& pdu, ChannelOutput& out, Micros now) {
  switch (pdu.flowStatus) {
    case kContinueToSend: {
      tx_.blockSize = pdu.blockSize;
      tx_.blockLeft = pdu.blockSize;
      // The receiver's STmin applies unless the entry carries its own stminTx, which then
      // overrides it.
      tx_.stminUs = StminMicroseconds(pdu.stmin);
      const uint16_t own = tx_.fc >= 0 ? flowControls_[tx_.fc].stminTx : kStminTxFromReceiver;
      if (own != kStminTxFromReceiver) tx_.stminUs = StminMicroseconds(static_cast<uint8_t>(own));
      tx_.waits = 0;
      SendNextConsecutive(out, now);
      break;
    }
    case kWait:
      // Each Wait restarts N_Bs, up to kMaxWaits in a row. A Continue To Send resets the count.
      if (++tx_.waits > kMaxWaits) {
        Finish(kNWftOverrun, out, now);
      } else {
        tx_.deadline = now + timing_.nBsUs;
      }
      break;
    case kOverflow:
      Finish(kNBufferOverflow, out, now);
      break;
    default:
      Finish(kNInvalidFs, out, now);
      break;
  }
}

void IsoTpChannel::SendNextConsecutive(ChannelOutput& out, Micros now) {
  const bool addressByte = HasAddressByte(tx_.target.type);
  const uint32_t take =
      std::min<uint32_t>(ConsecutiveFrameData(addressByte), tx_.length - tx_.offset);
  CanFrame frame;
  frame.extended = Is29Bit(tx_.target.type);
  frame.id = tx_.target.id;
  EncodeConsecutive(frame, AddressByte(tx_.target.type, tx_.target.ext), tx_.sequence,
                    tx_.data + tx_.offset, take);
  tx_.offset += take;
  tx_.sequence = static_cast<uint8_t>((tx_.sequence + 1) & 0x0F);
  // blockLeft counts down only when the receiver set a block size. Reaching 0 makes OnConfirmed
  // wait for the next Flow Control.
  if (tx_.blockSize != 0) --tx_.blockLeft;
  tx_.state = tx_.offset >= tx_.length ? TxState::kWaitConfirmLast
                                       : TxState::kWaitConfirmConsecutive;
  tx_.deadline = now + timing_.nAsUs;
  out.SendFrame(frame, false);
}

void IsoTpChannel::OnConfirmed(ChannelOutput& out, Micros now) {
  switch (tx_.state) {
    case TxState::kWaitConfirmLast:
      Finish(kNOk, out, now);
      break;
    case TxState::kWaitConfirmFirst:
      tx_.state = TxState::kWaitFlowControl;
      tx_.deadline = now + timing_.nBsUs;
      break;
    case TxState::kWaitConfirmConsecutive:
      // After a confirmed Consecutive Frame, the channel waits for a Flow Control at a block end.
      // Otherwise it sends at once when STmin is 0, or waits out the separation time through
      // OnTime.
      if (tx_.blockSize != 0 && tx_.blockLeft == 0) {
        tx_.state = TxState::kWaitFlowControl;
        tx_.deadline = now + timing_.nBsUs;
      } else if (tx_.stminUs == 0) {
        SendNextConsecutive(out, now);
      } else {
        tx_.state = TxState::kWaitSeparation;
        tx_.deadline = now + tx_.stminUs;
      }
      break;
    default:
      break;  // a confirmation of nothing we wait for
  }
}

void IsoTpChannel::OnTime(ChannelOutput& out, Micros now) {
  // A separation deadline is not a failure: it means the next frame is due. The other waiting
  // states expire as N_Bs for a Flow Control or N_As for a confirmation.
  if (tx_.state != TxState::kIdle && tx_.deadline <= now) {
    switch (tx_.state) {
      case TxState::kWaitFlowControl:
        Finish(kNTimeoutBs, out, now);
        break;
      case TxState::kWaitSeparation:
        SendNextConsecutive(out, now);
        break;
      default:
        Finish(kNTimeoutA, out, now);
        break;
    }
  }
  for (int i = 0; i < flowControlCount_; ++i) {
    if (rx_[i].active && rx_[i].deadline <= now) RxError(rx_[i], kNTimeoutCr, out);
  }
}

Micros IsoTpChannel::NextDeadline() const {
  // 0 means nothing is pending. Otherwise the earliest of the send deadline and the active
  // receptions' deadlines is returned.
  Micros next = 0;
  auto consider = [&next](Micros at) { next = next == 0 ? at : std::min(next, at); };
  if (tx_.state != TxState::kIdle) consider(tx_.deadline);
  for (int i = 0; i < flowControlCount_; ++i) {
    if (rx_[i].active) consider(rx_[i].deadline);
  }
  return next;
}

void IsoTpChannel::Finish(uint8_t result, ChannelOutput& out, Micros now) {
  tx_.state = TxState::kIdle;
  out.Indicate(kConfirm, tx_.target, &result, 1, false);
  // A successful send is also delivered back as a message with its last flag set. The next queued
  // send is then started, and it may itself finish at once and start the one after.
  if (result == kNOk) out.Indicate(kActualMessage, tx_.target, tx_.data, tx_.length, true);
  out.SendFinished(tx_.notifyId);
  if (queueCount_ > 0) {
    QueuedSend& q = queue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % kQueuedSends;
    --queueCount_;
    Start(q.message, q.length, q.notifyId, out, now);
  }
}

}  // namespace zel::isotp
