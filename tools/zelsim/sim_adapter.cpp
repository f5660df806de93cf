/*
 * Simulates the adapter's protocol engine: bytes from the host are collected into frames, checked,
 * dispatched by type and answered, while bus messages are filtered by link state and filters and
 * held as records until a batch frame carries them to the host. Host input arrives through
 * FromHost (streamed) or Exchange (one frame at a time), and output leaves through TakeToHost,
 * which sends queued answers before any batch. Bus input comes from Receive, generators and
 * replay, driven by Tick. J1939-shaped messages pass through the j1939_ bus model first. All state
 * is guarded by mutex_, and Notify runs the host listener after the lock is released.
 */
#include "zelsim/sim_adapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zel::sim {
namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kPlainAck = 0x0A;
constexpr uint8_t kNegative = 0x0E;
constexpr uint8_t kBatch = 0x0D;
// First byte of the confirmation records that HandleTransmit queues; BuildBatch and QueueRecord
// keep these out of the pendingTraffic_ count.
constexpr uint8_t kConfirmation = 0x15;

// Filter sets by protocol, in the order of AdapterSnapshot::filters.
constexpr size_t kFilterJ1708 = 0;
constexpr size_t kFilterJ1939 = 1;
constexpr size_t kFilterKind4 = 2;
constexpr size_t kFilterCan = 3;

// Room a batch frame needs besides its escaped records: type, total (escaped, worst case),
// checksum (escaped, worst case), end marker.
constexpr size_t kBatchOverhead = 1 + 4 + 2 + 2;

}  // namespace

SimAdapter::SimAdapter(const SimOptions& options, const AdapterIdentity& identity)
    : options_(options), identity_(identity) {}

// Stops the tick thread first, so it cannot run Tick on members that are being destroyed.
SimAdapter::~SimAdapter() { Stop(); }

// Milliseconds on the monotonic steady clock; Start passes this value to Tick, so generator and
// replay start times must use the same base.
uint64_t SimAdapter::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Overwrites the answer from its start, so earlier content is discarded; the list must fit in
// body.
void SimAdapter::SetAnswer(Answer& answer, std::initializer_list<uint8_t> bytes) {
  answer.size = 0;
  for (uint8_t b : bytes) answer.body[answer.size++] = b;
}

// Two-byte refusal: the negative code, then the type of the refused request, or 0xFF when the
// frame could not be read.
void SimAdapter::Negative(Answer& answer, uint8_t firstByte) {
  SetAnswer(answer, {kNegative, firstByte});
}

// Copies the listener under the lock and calls it unlocked, so the listener can call back into the
// adapter (which takes mutex_, a non-recursive lock) without deadlocking.
void SimAdapter::Notify() {
  std::function<void()> copy;
  {
    std::lock_guard lock(mutex_);
    copy = listener_;
  }
  if (copy) copy();
}

void SimAdapter::SetHostListener(std::function<void()> newListener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(newListener);
}

// ---- Host side ---------------------------------------------------------------------------

void SimAdapter::FromHost(const uint8_t* bytes, size_t count) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    // Unplugged or stalled, the adapter ignores host bytes entirely; they never reach the
    // collector.
    if (!present_ || stalled_) return;
    for (size_t i = 0; i < count; ++i) {
      // Fed one byte at a time, so a single call can complete several frames, each answered in
      // order.
      const auto result = collector_.Push(bytes[i]);
      if (result == HostFrameCollector::Result::kNeedMore) continue;
      Answer answer;
      // The body ends with its checksum byte, and the checksum over the whole body is zero for a
      // good frame; a body shorter than 2 bytes has no room for a type plus a checksum.
      if (result == HostFrameCollector::Result::kOverflow || collector_.BodySize() < 2 ||
          Checksum(collector_.Body(), collector_.BodySize()) != 0) {
        ++stats_.badFramesFromHost;
        Negative(answer, 0xFF);
      } else {
        ++stats_.framesFromHost;
        // The length excludes the trailing checksum byte.
        HandleFrame(collector_.Body(), collector_.BodySize() - 1, answer);
        // A status query is answered by the traffic waiting for the host when there is some
        // (the batch that goes next), else by the plain acknowledgement: the host polls again
        // after every answer, so acknowledgements always queued ahead of the traffic would
        // starve it.
        if (answer.size == 0 && collector_.Body()[0] == 0x05 && pending_.empty()) {
          SetAnswer(answer, {kPlainAck});
        }
      }
      // A transmit leaves the answer empty, so nothing is queued here; its confirmation waits in
      // pending_ for the next batch.
      if (answer.size > 0) QueueAnswer(answer);
      // Set even when no answer was queued, so the listener still wakes and can send waiting
      // traffic.
      queued = true;
    }
  }
  if (queued) Notify();
}

// Frames the answer at queue time, so corrupt and truncate faults hit answers in queue order.
// speedCodeAfter travels with the frame, and the line speed changes only when the frame is taken.
void SimAdapter::QueueAnswer(const Answer& answer) {
  OutFrame frame;
  frame.bytes.resize(kFrameCapacity);
  const size_t size = FinishFrame(answer.body, answer.size, frame.bytes.data(), kFrameCapacity);
  frame.bytes.resize(size);
  frame.speedCodeAfter = answer.speedCodeAfter;
  if (answer.body[0] == kNegative) ++stats_.negativeAnswers;
  answers_.push_back(std::move(frame));
}

// Hands over at most one frame per call, answers first, then a batch of pending records.
// *speedCodeAfter is -1 unless this frame switches the line speed.
size_t SimAdapter::TakeToHost(uint8_t* out, size_t capacity, int* speedCodeAfter) {
  std::lock_guard lock(mutex_);
  if (speedCodeAfter != nullptr) *speedCodeAfter = -1;
  lastFrameTraffic_ = 0;
  if (!present_ || stalled_) return 0;
  if (!answers_.empty()) {
    OutFrame& frame = answers_.front();
    // A frame too big for `out` stays at the front and 0 is returned; the caller has to offer more
    // room.
    if (frame.bytes.size() > capacity) return 0;
    std::memcpy(out, frame.bytes.data(), frame.bytes.size());
    const size_t size = frame.bytes.size();
    if (frame.speedCodeAfter >= 0) {
      // The new speed code takes effect only as the SIP 9 acknowledgement leaves, so that answer
      // still goes out at the old speed.
      state_.lineSpeedCode = static_cast<uint8_t>(frame.speedCodeAfter);
      if (speedCodeAfter != nullptr) *speedCodeAfter = frame.speedCodeAfter;
    }
    answers_.pop_front();
    ++stats_.framesToHost;
    return size;
  }
  const size_t trafficBefore = pendingTraffic_;
  const size_t size = BuildBatch(out, capacity);
  // Counts only traffic records in this batch (confirmations excluded), so LastFrameLost can add
  // them to trafficDropped; after an answer frame this stays 0.
  lastFrameTraffic_ = trafficBefore - pendingTraffic_;
  return size;
}

// Applies only to the frame from the most recent TakeToHost; each later call resets the count.
void SimAdapter::LastFrameLost() {
  std::lock_guard lock(mutex_);
  stats_.trafficDropped += lastFrameTraffic_;
  lastFrameTraffic_ = 0;
}

bool SimAdapter::HasToHost() const {
  std::lock_guard lock(mutex_);
  return present_ && !stalled_ && (!answers_.empty() || !pending_.empty());
}

// Synchronous path: `frame` must hold exactly one whole frame, and trailing bytes make it bad. A
// local collector leaves the streaming collector_ untouched. The negative answer echoes the first
// raw byte.
size_t SimAdapter::Exchange(const uint8_t* frame, size_t count, uint8_t* out, size_t capacity) {
  std::lock_guard lock(mutex_);
  if (!present_ || stalled_) return 0;
  HostFrameCollector one;
  size_t used = 0;
  HostFrameCollector::Result result = HostFrameCollector::Result::kNeedMore;
  while (used < count && result == HostFrameCollector::Result::kNeedMore) {
    result = one.Push(frame[used++]);
  }
  Answer answer;
  if (result != HostFrameCollector::Result::kFrame || used != count || one.BodySize() < 2 ||
      Checksum(one.Body(), one.BodySize()) != 0) {
    ++stats_.badFramesFromHost;
    Negative(answer, count > 0 ? frame[0] : 0xFF);
  } else {
    ++stats_.framesFromHost;
    HandleFrame(one.Body(), one.BodySize() - 1, answer);
  }
  if (answer.size > 0) {
    if (answer.body[0] == kNegative) ++stats_.negativeAnswers;
    ++stats_.framesToHost;
    // Applied at once, because in this path the answer is returned directly rather than queued.
    if (answer.speedCodeAfter >= 0) {
      state_.lineSpeedCode = static_cast<uint8_t>(answer.speedCodeAfter);
    }
    return FinishFrame(answer.body, answer.size, out, capacity);
  }
  // Any request without its own answer, a status query or a transmit, gets the waiting traffic,
  // which holds a transmit's confirmation. Otherwise it gets the plain acknowledgement.
  if (!pending_.empty()) return BuildBatch(out, capacity);
  SetAnswer(answer, {kPlainAck});
  ++stats_.framesToHost;
  return FinishFrame(answer.body, answer.size, out, capacity);
}

// Faults are consumed per frame built: a corrupt frame carries checksum+1, and a truncated one
// loses its last two bytes.
size_t SimAdapter::FinishFrame(const uint8_t* body, size_t length, uint8_t* out, size_t capacity) {
  uint8_t checksum = Checksum(body, length);
  if (corruptFrames_ > 0) {
    --corruptFrames_;
    checksum = static_cast<uint8_t>(checksum + 1);
  }
  size_t size = BuildFrameWith(body, length, checksum, out, capacity);
  if (size == 0) return 0;
  if (truncateFrames_ > 0) {
    --truncateFrames_;
    size -= 2;
  }
  return size;
}

// Body layout: batch type, 16-bit total (low byte first), then whole records. The budget counts
// escaped sizes, as framing escapes the records. Example: with capacity 100 the budget is 91;
// records escaping to 40, 40 and 20 bytes give a batch of the first two (80), because the third
// would reach 100. It stops at the first record that does not fit, so order is kept.
size_t SimAdapter::BuildBatch(uint8_t* out, size_t capacity) {
  if (pending_.empty()) return 0;
  uint8_t body[kFrameCapacity];
  size_t length = 3;
  size_t escaped = 0;
  size_t taken = 0;
  const size_t budget = std::min(capacity, kFrameCapacity) - kBatchOverhead;
  for (const auto& record : pending_) {
    const size_t e = EscapedSize(record.data(), record.size());
    if (escaped + e > budget) break;
    std::memcpy(body + length, record.data(), record.size());
    length += record.size();
    escaped += e;
    ++taken;
  }
  // Not even the first record fits: nothing is built and pending_ keeps everything.
  if (taken == 0) return 0;
  for (size_t i = 0; i < taken; ++i) {
    if (pending_.front()[0] != kConfirmation) --pendingTraffic_;
    pending_.pop_front();
  }
  // The total counts unescaped record bytes only, without the three header bytes.
  const size_t total = length - 3;
  body[0] = kBatch;
  body[1] = static_cast<uint8_t>(total);
  body[2] = static_cast<uint8_t>(total >> 8);
  ++stats_.framesToHost;
  ++stats_.batchFramesToHost;
  return FinishFrame(body, length, out, capacity);
}

// Traffic is capped at maxPendingRecords, and over the cap it is dropped and counted.
// Confirmations are never dropped and do not count toward the cap, so every transmit stays
// confirmed.
void SimAdapter::QueueRecord(const uint8_t* record, size_t size, bool confirmation) {
  if (!confirmation) {
    if (pendingTraffic_ >= options_.maxPendingRecords) {
      ++stats_.trafficDropped;
      return;
    }
    ++pendingTraffic_;
    ++stats_.trafficRecords;
  } else {
    ++stats_.confirmations;
  }
  pending_.emplace_back(record, record + size);
}

// ---- Requests ----------------------------------------------------------------------------

void SimAdapter::HandleFrame(const uint8_t* body, size_t length, Answer& answer) {
  // An empty answer means none of its own; callers then decide between a batch and the plain
  // acknowledgement.
  answer.size = 0;
  // The log of host frames keeps at most transmitLogSize entries, oldest dropped first.
  hostFrames_.emplace_back(body, body + length);
  while (hostFrames_.size() > options_.transmitLogSize) hostFrames_.pop_front();
  // A refused type is refused every time without using up failRequests_; other requests each use
  // up one forced failure.
  if (refusedTypes_[body[0]] || failRequests_ > 0) {
    if (!refusedTypes_[body[0]]) --failRequests_;
    Negative(answer, body[0]);
    return;
  }
  const uint8_t type = body[0];
  // Types up to 0x1E are SIP requests, except 0x08, which opens links.
  if (type <= 0x1E && type != 0x08) {
    HandleSip(body, length, answer);
    return;
  }
  switch (type) {
    case 0x08:
      HandleOpen(body, length, answer);
      return;
    case 0x20:
    case 0x30:
    case 0x40:
    case 0x60:
    case 0x61:
      HandleTransmit(body, length, answer);
      return;
    case 0x39:
    case 0x2E:
    case 0x48:
    case 0x6C:
      HandleFilter(body, length, answer);
      return;
    case 0x34:
    case 0x24:
    case 0x44:
    case 0x65: {  // information areas
      // Request 0x34, 0x24, 0x44 or 0x65 picks area 0 to 3; the answer type is the request type
      // plus one, followed by the area's 32 bytes.
      const size_t area = type == 0x34 ? 0 : type == 0x24 ? 1 : type == 0x44 ? 2 : 3;
      answer.body[0] = static_cast<uint8_t>(type + 1);
      std::memcpy(answer.body + 1, identity_.info[area], 32);
      answer.size = 33;
      return;
    }
    case 0x36:
    case 0x26:
    case 0x46:
    case 0x67:  // clear the information area's counters
    case 0x38:  // J1708 setting, two bytes
      SetAnswer(answer, {kAck});
      return;
    case 0x2B:  // J1939 address released (the address, when the host names it)
      if (length >= 2) j1939_.AdapterRelease(body[1]);
      SetAnswer(answer, {kAck});
      return;
    // Bodies too short for a case break out of the switch to the negative answer below.
    case 0x28:
      if (length < 2) break;
      state_.j1939Packetizing = body[1] != 0;
      SetAnswer(answer, {kAck});
      return;
    case 0x2A:
      if (length < 10) break;
      // An address marked taken gets the same answer as a claim lost on the bus: ack, 0x2A,
      // address.
      if (takenAddresses_[body[1]]) {
        SetAnswer(answer, {kAck, 0x2A, body[1]});
        return;
      }
      {  // J1939 bus: the claim goes out with the client's NAME and may be lost there
        J1939BusOutput out;
        // The claim can lose arbitration on the simulated bus; whatever the bus produced is routed
        // on before the result is used.
        const bool held = j1939_.AdapterClaim(body[1], body + 2, lastTickMs_, out);
        TakeJ1939Output(out);
        if (!held) {
          SetAnswer(answer, {kAck, 0x2A, body[1]});
          return;
        }
      }
      // The protected address is only recorded when the claim held.
      state_.protectedAddress = body[1];
      SetAnswer(answer, {kAck});
      return;
    case 0x2D:  // address report
      if (length < 2) break;
      SetAnswer(answer, {0x2C, body[1]});
      return;
    case 0x6A:
      if (length < 3) break;
      state_.canBitTiming[0] = body[1];
      state_.canBitTiming[1] = body[2];
      SetAnswer(answer, {kAck});
      return;
    case 0x6B:
      SetAnswer(answer, {0x6A, state_.canBitTiming[0], state_.canBitTiming[1]});
      return;
    default:
      break;
  }
  Negative(answer, type);
}

void SimAdapter::HandleSip(const uint8_t* body, size_t length, Answer& answer) {
  const uint8_t code = body[0];
  switch (code) {
    case 0x01:
    case 0x07:
    case 0x1D:
    case 0x1E:
      SetAnswer(answer, {kAck});
      return;
    case 0x02: {
      uint8_t flags = 0;
      // Flag bits mirror the open links: 0x01 J1708, 0x02 Kind4, 0x20 CAN, 0x40 J1939.
      if (state_.uart == UartLink::kJ1708) flags |= 0x01;
      if (state_.uart == UartLink::kKind4) flags |= 0x02;
      if (state_.can == CanLink::kCan) flags |= 0x20;
      if (state_.can == CanLink::kJ1939) flags |= 0x40;
      SetAnswer(answer, {0x03, flags, identity_.bootVersion[0], identity_.bootVersion[1],
                         identity_.applicationVersion[0], identity_.applicationVersion[1],
                         identity_.hardwareVersion[0], identity_.hardwareVersion[1]});
      return;
    }
    case 0x04:
    case 0x17:
      HandleFirmware(body, length, answer);
      return;
    // No answer here; FromHost and Exchange supply the batch or the plain acknowledgement.
    case 0x05:
      return;  // status query: no answer of its own
    case 0x09: {
      // Line speed: acknowledged at the current speed; the new one applies afterwards.
      const uint8_t speed = length >= 2 && body[1] <= 4 ? body[1] : 0xFF;
      if (speed == 0xFF) break;
      SetAnswer(answer, {kAck, speed});
      answer.speedCodeAfter = speed;
      return;
    }
    case 0x0F:
      // Download mode: the adapter leaves its links to the boot loader.
      state_.downloadMode = true;
      state_.uart = UartLink::kClosed;
      state_.can = CanLink::kClosed;
      state_.canExtended = state_.canStandard = false;
      SetAnswer(answer, {0x10, 0x00});
      return;
    case 0x11:
      SetAnswer(answer, {0x12, identity_.busStatus});
      return;
    case 0x13:
      answer.body[0] = 0x14;
      answer.body[1] = 16;
      std::memcpy(answer.body + 2, identity_.command512Reply, 16);
      answer.size = 18;
      return;
    case 0x18:
      answer.body[0] = 0x19;
      std::memcpy(answer.body + 1, identity_.serialNumber, 4);
      answer.size = 5;
      return;
    case 0x1A:
      answer.body[0] = 0x1B;
      std::memcpy(answer.body + 1, identity_.dateSerial, 10);
      answer.size = 11;
      return;
    default:
      break;
  }
  Negative(answer, code);
}

void SimAdapter::HandleOpen(const uint8_t* body, size_t length, Answer& answer) {
  // Checked for every mode, because the CAN modes read the two bit-timing bytes.
  if (length < 4) {
    Negative(answer, body[0]);
    return;
  }
  const uint8_t mode = body[1];
  switch (mode) {
    case 0x71:
    case 0x72: {
      const UartLink wanted = mode == 0x71 ? UartLink::kJ1708 : UartLink::kKind4;
      // Filters are cleared only when the link changes to this protocol; reopening the same link
      // keeps them.
      if (state_.uart != wanted) filters_[mode == 0x71 ? kFilterJ1708 : kFilterKind4].Clear();
      state_.uart = wanted;
      break;
    }
    case 0x70:
      state_.uart = UartLink::kClosed;
      break;
    case 0x43:
      if (state_.can != CanLink::kJ1939) filters_[kFilterJ1939].Clear();
      state_.can = CanLink::kJ1939;
      state_.canExtended = state_.canStandard = false;
      break;
    case 0x33:
    case 0x23:
      // Entering CAN from another link clears both frame formats; reopening while already in CAN
      // adds a format, so 0x33 followed by 0x23 leaves both enabled.
      if (state_.can != CanLink::kCan) {
        filters_[kFilterCan].Clear();
        state_.canExtended = state_.canStandard = false;
      }
      state_.can = CanLink::kCan;
      (mode == 0x33 ? state_.canExtended : state_.canStandard) = true;
      state_.canBitTiming[0] = body[2];
      state_.canBitTiming[1] = body[3];
      break;
    case 0x03:
      state_.can = CanLink::kClosed;
      state_.canExtended = state_.canStandard = false;
      break;
    default:
      Negative(answer, body[0]);
      return;
  }
  state_.downloadMode = false;
  SetAnswer(answer, {kAck});
}

void SimAdapter::HandleFilter(const uint8_t* body, size_t length, Answer& answer) {
  const uint8_t type = body[0];
  const size_t set = type == 0x39   ? kFilterJ1708
                     : type == 0x2E ? kFilterJ1939
                     : type == 0x48 ? kFilterKind4
                                    : kFilterCan;
  // body[2] is the mode: 0 passes all, 1 discards all, 2 and 3 merge a list; higher values are
  // refused.
  if (length < 3 || body[2] > 3) {
    Negative(answer, type);
    return;
  }
  AdapterFilter& filter = filters_[set];
  switch (body[2]) {
    case 0:
      filter.PassAll();
      break;
    case 1:
      filter.DiscardAll();
      break;
    default:
      // The count byte holds the low 8 bits of the list length; the frame gives the rest.
      if (((length - 3) & 0xFF) != body[1] || !filter.Merge(body + 3, length - 3)) {
        Negative(answer, type);
        return;
      }
      break;
  }
  SetAnswer(answer, {kAck});
}

void SimAdapter::HandleTransmit(const uint8_t* body, size_t length, Answer& answer) {
  TransmitInfo info;
  if (!ParseTransmit(body, length, info)) {
    Negative(answer, body[0]);
    return;
  }
  TransmitLogEntry entry;
  entry.message = info.message;
  entry.sequence = info.sequence;
  entry.wellFormed = info.wellFormed;
  switch (info.message.protocol) {
    case BusProtocol::kJ1708:
      // The link counts as open only for the matching protocol; CAN also needs the frame's format
      // (standard or extended) enabled.
      entry.linkOpen = state_.uart == UartLink::kJ1708;
      break;
    case BusProtocol::kKind4:
      entry.linkOpen = state_.uart == UartLink::kKind4;
      break;
    case BusProtocol::kJ1939:
      entry.linkOpen = state_.can == CanLink::kJ1939;
      break;
    case BusProtocol::kCan:
      entry.linkOpen = state_.can == CanLink::kCan &&
                       (info.message.extended ? state_.canExtended : state_.canStandard);
      break;
  }
  // Only well-formed sends on an open link reach the J1939 bus model, which ignores anything that
  // is neither J1939 nor convertible CAN.
  if (entry.linkOpen && info.wellFormed) TransmitOnJ1939Bus(info.message);  // J1939 bus
  if (!info.wellFormed) ++stats_.malformedTransmits;
  // Counts every parsed transmit, including malformed ones and those on closed links; the log
  // itself is bounded.
  ++transmitCount_;
  transmitLog_.push_back(entry);
  while (transmitLog_.size() > options_.transmitLogSize) transmitLog_.pop_front();
  if (entry.linkOpen) {
    // Taps run while mutex_ is held, so a tap must not call back into the adapter.
    for (const auto& tap : busTaps_) tap.second(entry.message);
  }
  // Every transmit is confirmed, in order, also one the bus did not take: the host pairs
  // confirmations with its pending sends by order alone.
  const uint8_t confirmation[3] = {kConfirmation, body[0], info.sequence};
  QueueRecord(confirmation, sizeof confirmation, true);
}

void SimAdapter::HandleFirmware(const uint8_t* body, size_t length, Answer& answer) {
  // body: code, total, then one Intel HEX record: count, address (2), type, data, checksum.
  const uint8_t code = body[0];
  // Example: a record with 4 data bytes is count, address (2), type, data (4), checksum = 9 bytes,
  // so body[2] is 4 (4+5 = 9), body[1] is 9 and length is 11. The record's bytes must sum to zero
  // checksum. Length 7 is the smallest, a record with no data.
  if (!state_.downloadMode || length < 7 || body[1] != length - 2 ||
      static_cast<size_t>(body[2]) + 5 != length - 2 || Checksum(body + 2, length - 2) != 0) {
    Negative(answer, code);
    return;
  }
  ++state_.firmwareRecords;
  SetAnswer(answer, {kAck});
}

// ---- Bus ---------------------------------------------------------------------------------

int SimAdapter::AddBusTap(std::function<void(const BusMessage&)> tap) {
  std::lock_guard lock(mutex_);
  // Ids count up from nextTapId_ and are never reused, so removing one tap never touches another.
  busTaps_.emplace_back(nextTapId_, std::move(tap));
  return nextTapId_++;
}

void SimAdapter::RemoveBusTap(int id) {
  std::lock_guard lock(mutex_);
  for (auto it = busTaps_.begin(); it != busTaps_.end(); ++it) {
    if (it->first == id) {
      busTaps_.erase(it);
      return;
    }
  }
}

// Queues under the lock, then notifies unlocked so the listener can send.
void SimAdapter::Receive(const BusMessage& message) {
  {
    std::lock_guard lock(mutex_);
    ReceiveLocked(message);
  }
  Notify();
}

void SimAdapter::ReceiveLocked(const BusMessage& message) {
  // Messages the J1939 model recognises go through it instead; it returns what the adapter
  // receives via TakeJ1939Output, which calls TakeFromBus.
  if (PutOnJ1939Bus(message)) return;  // J1939 bus: nodes and the adapter's transport protocol
  TakeFromBus(message);
}

void SimAdapter::TakeFromBus(const BusMessage& message) {
  // Traffic arriving while unplugged or stalled is counted as dropped, not filtered.
  if (!present_ || stalled_) {
    ++stats_.trafficDropped;
    return;
  }
  // What the adapter makes of the message with its links as they are.
  BusMessage converted;
  const BusMessage* taken = nullptr;
  size_t set = 0;
  switch (message.protocol) {
    case BusProtocol::kJ1708:
      if (state_.uart == UartLink::kJ1708) taken = &message, set = kFilterJ1708;
      break;
    case BusProtocol::kKind4:
      if (state_.uart == UartLink::kKind4) taken = &message, set = kFilterKind4;
      break;
    case BusProtocol::kJ1939:
      if (state_.can == CanLink::kJ1939) {
        taken = &message, set = kFilterJ1939;
      } else if (state_.can == CanLink::kCan && state_.canExtended &&
                 J1939ToCan(message, converted)) {
        taken = &converted, set = kFilterCan;
      }
      break;
    case BusProtocol::kCan:
      if (state_.can == CanLink::kJ1939 && CanToJ1939(message, converted)) {
        taken = &converted, set = kFilterJ1939;
      } else if (state_.can == CanLink::kCan &&
                 (message.extended ? state_.canExtended : state_.canStandard)) {
        taken = &message, set = kFilterCan;
      }
      break;
  }
  // No open link takes the message: counted as filtered.
  if (taken == nullptr) {
    ++stats_.trafficFiltered;
    return;
  }
  bool passes;
  if (taken->protocol == BusProtocol::kCan) {
    // CAN filters match the message in its client form, not its raw bytes.
    uint8_t form[16];
    const size_t n = ClientFormCan(*taken, form);
    passes = filters_[set].Matches(BusProtocol::kCan, form, n);
  } else {
    passes = filters_[set].Matches(taken->protocol, taken->bytes, taken->length);
  }
  if (!passes) {
    ++stats_.trafficFiltered;
    return;
  }
  uint8_t record[kMaxBusMessageBytes + 16];
  const size_t size = BuildMessageRecord(*taken, options_.records, record, sizeof record);
  // A record that cannot be built into the buffer is counted as dropped.
  if (size == 0) {
    ++stats_.trafficDropped;
    return;
  }
  QueueRecord(record, size, false);
}

void SimAdapter::AddGenerator(const BusMessage& message, uint32_t periodMs, uint32_t count,
                              uint64_t startMs) {
  std::lock_guard lock(mutex_);
  // A period under 1 ms becomes 1 ms; count 0 means endless; the first message is due at startMs.
  generators_.push_back(
      Generator{message, std::max<uint32_t>(periodMs, 1), count, count == 0, startMs});
}

void SimAdapter::ClearGenerators() {
  std::lock_guard lock(mutex_);
  generators_.clear();
}

void SimAdapter::Replay(std::vector<CandumpFrame> frames, double speed, uint64_t startMs) {
  std::lock_guard lock(mutex_);
  replayFrames_ = std::move(frames);
  replayNext_ = 0;
  replaySpeed_ = speed;
  replayStartMs_ = startMs;
}

bool SimAdapter::ReplayDone() const {
  std::lock_guard lock(mutex_);
  return replayNext_ >= replayFrames_.size();
}

void SimAdapter::Tick(uint64_t nowMs) {
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    {  // J1939 bus: periodic messages of the nodes, transport time-outs
      lastTickMs_ = nowMs;
      J1939BusOutput out;
      // Transport reassembly is enabled only while the J1939 link is open.
      j1939_.SetReassembly(state_.can == CanLink::kJ1939);
      j1939_.Tick(nowMs, out);
      any = !out.toHost.empty() || !out.lost.empty();
      TakeJ1939Output(out);
    }
    for (Generator& g : generators_) {
      // Catches up after a late tick. Example: period 10, nextMs 100, now 125 sends at 100, 110
      // and 120, then waits for 130.
      while ((g.endless || g.remaining > 0) && g.nextMs <= nowMs) {
        ReceiveLocked(g.message);
        g.nextMs += g.periodMs;
        if (!g.endless) --g.remaining;
        any = true;
      }
    }
    if (replayNext_ < replayFrames_.size() && nowMs >= replayStartMs_) {
      const uint64_t firstUs = replayFrames_.front().timeUs;
      const uint64_t elapsedMs = nowMs - replayStartMs_;
      while (replayNext_ < replayFrames_.size()) {
        const CandumpFrame& frame = replayFrames_[replayNext_];
        if (replaySpeed_ > 0) {
          // Captures are not strictly ordered in time; the file's order is kept, and a
          // frame stamped before the first one is due at once.
          const uint64_t offsetUs = frame.timeUs > firstUs ? frame.timeUs - firstUs : 0;
          // Due time after replayStartMs_ is the capture offset divided by speed. Example: speed 2
          // with a frame 500000 us after the first gives 250 ms. A speed of 0 or below skips the
          // wait, so the whole capture goes in one tick.
          const double dueMs = static_cast<double>(offsetUs) / 1000.0 / replaySpeed_;
          if (dueMs > static_cast<double>(elapsedMs)) break;
        }
        ReceiveLocked(frame.ToMessage());
        ++replayNext_;
        any = true;
      }
    }
  }
  if (any) Notify();
}

// A second Start while the thread runs does nothing. The thread drops the lock around Tick, which
// takes mutex_ itself, and then waits about 1 ms or until Stop.
void SimAdapter::Start() {
  std::lock_guard lock(mutex_);
  if (runner_.joinable()) return;
  runnerStop_ = false;
  runner_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!runnerStop_) {
      lock.unlock();
      Tick(NowMs());
      lock.lock();
      runnerWake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return runnerStop_; });
    }
  });
}

// The flag is set under the lock but the join happens outside it, since the thread relocks mutex_
// before it can see the flag.
void SimAdapter::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!runner_.joinable()) return;
    runnerStop_ = true;
  }
  runnerWake_.notify_all();
  runner_.join();
}

// ---- Faults ------------------------------------------------------------------------------

void SimAdapter::FailNextRequests(uint32_t count) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier count rather than adding to it; the same holds for corrupt and truncate
  // counts.
  failRequests_ = count;
}

void SimAdapter::CorruptNextFrames(uint32_t count) {
  std::lock_guard lock(mutex_);
  corruptFrames_ = count;
}

void SimAdapter::TruncateNextFrames(uint32_t count) {
  std::lock_guard lock(mutex_);
  truncateFrames_ = count;
}

void SimAdapter::SetStalled(bool value) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = value;
    // Resetting the collector keeps a frame cut off by the stall from joining bytes that arrive
    // later.
    collector_.Reset();
  }
  Notify();
}

void SimAdapter::SetAnswerDelay(uint32_t ms) {
  std::lock_guard lock(mutex_);
  answerDelayMs_ = ms;
}

// Caller holds mutex_. Links, filters, queues, the collector, the adapter's J1939 state and fault
// counters start afresh; stats are kept. Refused types, taken addresses, generators, taps and the
// answer delay are not touched.
void SimAdapter::ResetDevice() {
  const SimStats keptStats = stats_;
  state_ = AdapterSnapshot{};
  for (AdapterFilter& f : filters_) f.Clear();
  answers_.clear();
  pending_.clear();
  pendingTraffic_ = 0;
  collector_.Reset();
  j1939_.ResetAdapter();
  failRequests_ = corruptFrames_ = truncateFrames_ = 0;
  stats_ = keptStats;
}

void SimAdapter::Unplug() {
  {
    std::lock_guard lock(mutex_);
    // Marked absent before the reset, so Replug's reset also runs while the adapter is absent and
    // nothing is taken mid-reset.
    present_ = false;
    ResetDevice();
  }
  Notify();
}

void SimAdapter::Replug() {
  {
    std::lock_guard lock(mutex_);
    ResetDevice();
    present_ = true;
  }
  Notify();
}

void SimAdapter::SetRefused(uint8_t type, bool refused) {
  std::lock_guard lock(mutex_);
  refusedTypes_[type] = refused;
}

void SimAdapter::SetAddressTaken(uint8_t address, bool taken) {
  std::lock_guard lock(mutex_);
  takenAddresses_[address] = taken;
}

// ---- Observation -------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> SimAdapter::HostFrames() const {
  std::lock_guard lock(mutex_);
  return {hostFrames_.begin(), hostFrames_.end()};
}

bool SimAdapter::Present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

uint8_t SimAdapter::LineSpeedCode() const {
  std::lock_guard lock(mutex_);
  return state_.lineSpeedCode;
}

std::string SimAdapter::DeviceId() const { return identity_.deviceId; }

uint32_t SimAdapter::AnswerDelayMs() const {
  std::lock_guard lock(mutex_);
  return answerDelayMs_;
}

std::vector<TransmitLogEntry> SimAdapter::Transmitted() const {
  std::lock_guard lock(mutex_);
  return {transmitLog_.begin(), transmitLog_.end()};
}

uint64_t SimAdapter::TransmittedCount() const {
  std::lock_guard lock(mutex_);
  return transmitCount_;
}

AdapterSnapshot SimAdapter::Snapshot() const {
  std::lock_guard lock(mutex_);
  AdapterSnapshot copy = state_;
  // Filter summaries come from the live filters, in the kFilter index order.
  for (size_t i = 0; i < 4; ++i) {
    copy.filters[i].passAll = filters_[i].PassesAll();
    copy.filters[i].entries = filters_[i].EntryCount();
  }
  return copy;
}

SimStats SimAdapter::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// ---- J1939 bus ---------------------------------------------------------------------------

bool SimAdapter::PutOnJ1939Bus(const BusMessage& message) {
  J1939Frame frame;
  // Returns true for any J1939-shaped message, even when the adapter ends up receiving nothing
  // from it.
  if (!J1939Frame::FromBus(message, frame)) return false;
  J1939BusOutput out;
  j1939_.SetReassembly(state_.can == CanLink::kJ1939);
  j1939_.FromOutside(frame, lastTickMs_, out);
  TakeJ1939Output(out);
  return true;
}

void SimAdapter::TransmitOnJ1939Bus(const BusMessage& message) {
  BusMessage j1939;
  const BusMessage* m = &message;
  if (message.protocol == BusProtocol::kCan) {
    if (!CanToJ1939(message, j1939)) return;
    m = &j1939;
  } else if (message.protocol != BusProtocol::kJ1939) {
    return;
  }
  J1939BusOutput out;
  j1939_.SetReassembly(state_.can == CanLink::kJ1939);
  j1939_.FromAdapter(*m, lastTickMs_, out);
  TakeJ1939Output(out);
}

void SimAdapter::TakeJ1939Output(const J1939BusOutput& out) {
  for (const BusMessage& m : out.toHost) TakeFromBus(m);
  for (uint8_t address : out.lost) {
    // The adapter lost an address it held: reported on its own (2C aa).
    if (state_.protectedAddress == address) state_.protectedAddress = kNullAddress;
    Answer report;
    SetAnswer(report, {0x2C, address});
    QueueAnswer(report);
  }
}

void SimAdapter::AddJ1939Ecu(const J1939EcuConfig& config) {
  std::lock_guard lock(mutex_);
  j1939_.AddNode(std::make_unique<J1939Ecu>(config));
}

void SimAdapter::AddJ1939Contender(uint8_t address, uint64_t name) {
  // An ECU configured with only an address and a NAME.
  J1939EcuConfig config;
  config.address = address;
  config.name = name;
  config.hasName = true;
  AddJ1939Ecu(config);
}

std::vector<J1939Frame> SimAdapter::J1939SentFrames() const {
  std::lock_guard lock(mutex_);
  return j1939_.AdapterFrames();
}

uint64_t SimAdapter::J1939SentCount() const {
  std::lock_guard lock(mutex_);
  return j1939_.AdapterFrameCount();
}

std::vector<J1939Message> SimAdapter::J1939NodeReceived(uint8_t address) const {
  std::lock_guard lock(mutex_);
  return j1939_.NodeReceived(address);
}

size_t SimAdapter::J1939Sessions() const {
  std::lock_guard lock(mutex_);
  return j1939_.AdapterSessions();
}

J1939TransportStats SimAdapter::J1939TransportCounters() const {
  std::lock_guard lock(mutex_);
  return j1939_.AdapterTransportStats();
}

}  // namespace zel::sim
