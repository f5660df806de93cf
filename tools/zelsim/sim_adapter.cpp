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
    : options(options), identity(identity) {}

SimAdapter::~SimAdapter() { Stop(); }

uint64_t SimAdapter::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SimAdapter::SetAnswer(Answer& answer, std::initializer_list<uint8_t> bytes) {
  answer.size = 0;
  for (uint8_t b : bytes) answer.body[answer.size++] = b;
}

void SimAdapter::Negative(Answer& answer, uint8_t firstByte) {
  SetAnswer(answer, {kNegative, firstByte});
}

void SimAdapter::Notify() {
  std::function<void()> copy;
  {
    std::lock_guard lock(mutex);
    copy = listener;
  }
  if (copy) copy();
}

void SimAdapter::SetHostListener(std::function<void()> newListener) {
  std::lock_guard lock(mutex);
  listener = std::move(newListener);
}

// ---- Host side ---------------------------------------------------------------------------

void SimAdapter::FromHost(const uint8_t* bytes, size_t count) {
  bool queued = false;
  {
    std::lock_guard lock(mutex);
    if (!present || stalled) return;
    for (size_t i = 0; i < count; ++i) {
      const auto result = collector.Push(bytes[i]);
      if (result == HostFrameCollector::Result::kNeedMore) continue;
      Answer answer;
      if (result == HostFrameCollector::Result::kOverflow || collector.BodySize() < 2 ||
          Checksum(collector.Body(), collector.BodySize()) != 0) {
        ++stats.badFramesFromHost;
        Negative(answer, 0xFF);
      } else {
        ++stats.framesFromHost;
        HandleFrame(collector.Body(), collector.BodySize() - 1, answer);
        // A status query is answered by the traffic waiting for the host when there is some
        // (the batch that goes next), else by the plain acknowledgement: the host polls again
        // after every answer, so acknowledgements always queued ahead of the traffic would
        // starve it.
        if (answer.size == 0 && collector.Body()[0] == 0x05 && pending.empty()) {
          SetAnswer(answer, {kPlainAck});
        }
      }
      if (answer.size > 0) QueueAnswer(answer);
      queued = true;
    }
  }
  if (queued) Notify();
}

void SimAdapter::QueueAnswer(const Answer& answer) {
  OutFrame frame;
  frame.bytes.resize(kFrameCapacity);
  const size_t size = FinishFrame(answer.body, answer.size, frame.bytes.data(), kFrameCapacity);
  frame.bytes.resize(size);
  frame.speedCodeAfter = answer.speedCodeAfter;
  if (answer.body[0] == kNegative) ++stats.negativeAnswers;
  answers.push_back(std::move(frame));
}

size_t SimAdapter::TakeToHost(uint8_t* out, size_t capacity, int* speedCodeAfter) {
  std::lock_guard lock(mutex);
  if (speedCodeAfter != nullptr) *speedCodeAfter = -1;
  if (!present || stalled) return 0;
  if (!answers.empty()) {
    OutFrame& frame = answers.front();
    if (frame.bytes.size() > capacity) return 0;
    std::memcpy(out, frame.bytes.data(), frame.bytes.size());
    const size_t size = frame.bytes.size();
    if (frame.speedCodeAfter >= 0) {
      state.lineSpeedCode = static_cast<uint8_t>(frame.speedCodeAfter);
      if (speedCodeAfter != nullptr) *speedCodeAfter = frame.speedCodeAfter;
    }
    answers.pop_front();
    ++stats.framesToHost;
    return size;
  }
  return BuildBatch(out, capacity);
}

bool SimAdapter::HasToHost() const {
  std::lock_guard lock(mutex);
  return present && !stalled && (!answers.empty() || !pending.empty());
}

size_t SimAdapter::Exchange(const uint8_t* frame, size_t count, uint8_t* out, size_t capacity) {
  std::lock_guard lock(mutex);
  if (!present || stalled) return 0;
  HostFrameCollector one;
  size_t used = 0;
  HostFrameCollector::Result result = HostFrameCollector::Result::kNeedMore;
  while (used < count && result == HostFrameCollector::Result::kNeedMore) {
    result = one.Push(frame[used++]);
  }
  Answer answer;
  if (result != HostFrameCollector::Result::kFrame || used != count || one.BodySize() < 2 ||
      Checksum(one.Body(), one.BodySize()) != 0) {
    ++stats.badFramesFromHost;
    Negative(answer, count > 0 ? frame[0] : 0xFF);
  } else {
    ++stats.framesFromHost;
    HandleFrame(one.Body(), one.BodySize() - 1, answer);
  }
  if (answer.size > 0) {
    if (answer.body[0] == kNegative) ++stats.negativeAnswers;
    ++stats.framesToHost;
    if (answer.speedCodeAfter >= 0) {
      state.lineSpeedCode = static_cast<uint8_t>(answer.speedCodeAfter);
    }
    return FinishFrame(answer.body, answer.size, out, capacity);
  }
  if (!pending.empty()) return BuildBatch(out, capacity);
  SetAnswer(answer, {kPlainAck});
  ++stats.framesToHost;
  return FinishFrame(answer.body, answer.size, out, capacity);
}

size_t SimAdapter::FinishFrame(const uint8_t* body, size_t length, uint8_t* out, size_t capacity) {
  uint8_t checksum = Checksum(body, length);
  if (corruptFrames > 0) {
    --corruptFrames;
    checksum = static_cast<uint8_t>(checksum + 1);
  }
  size_t size = BuildFrameWith(body, length, checksum, out, capacity);
  if (size == 0) return 0;
  if (truncateFrames > 0) {
    --truncateFrames;
    size -= 2;
  }
  return size;
}

size_t SimAdapter::BuildBatch(uint8_t* out, size_t capacity) {
  if (pending.empty()) return 0;
  uint8_t body[kFrameCapacity];
  size_t length = 3;
  size_t escaped = 0;
  size_t taken = 0;
  const size_t budget = std::min(capacity, kFrameCapacity) - kBatchOverhead;
  for (const auto& record : pending) {
    const size_t e = EscapedSize(record.data(), record.size());
    if (escaped + e > budget) break;
    std::memcpy(body + length, record.data(), record.size());
    length += record.size();
    escaped += e;
    ++taken;
  }
  if (taken == 0) return 0;
  for (size_t i = 0; i < taken; ++i) {
    if (pending.front()[0] != kConfirmation) --pendingTraffic;
    pending.pop_front();
  }
  const size_t total = length - 3;
  body[0] = kBatch;
  body[1] = static_cast<uint8_t>(total);
  body[2] = static_cast<uint8_t>(total >> 8);
  ++stats.framesToHost;
  ++stats.batchFramesToHost;
  return FinishFrame(body, length, out, capacity);
}

void SimAdapter::QueueRecord(const uint8_t* record, size_t size, bool confirmation) {
  if (!confirmation) {
    if (pendingTraffic >= options.maxPendingRecords) {
      ++stats.trafficDropped;
      return;
    }
    ++pendingTraffic;
    ++stats.trafficRecords;
  } else {
    ++stats.confirmations;
  }
  pending.emplace_back(record, record + size);
}

// ---- Requests ----------------------------------------------------------------------------

void SimAdapter::HandleFrame(const uint8_t* body, size_t length, Answer& answer) {
  answer.size = 0;
  hostFrames.emplace_back(body, body + length);
  while (hostFrames.size() > options.transmitLogSize) hostFrames.pop_front();
  if (refusedTypes[body[0]] || failRequests > 0) {
    if (!refusedTypes[body[0]]) --failRequests;
    Negative(answer, body[0]);
    return;
  }
  const uint8_t type = body[0];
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
      const size_t area = type == 0x34 ? 0 : type == 0x24 ? 1 : type == 0x44 ? 2 : 3;
      answer.body[0] = static_cast<uint8_t>(type + 1);
      std::memcpy(answer.body + 1, identity.info[area], 32);
      answer.size = 33;
      return;
    }
    case 0x36:
    case 0x26:
    case 0x46:
    case 0x67:  // clear the information area's counters
    case 0x38:  // J1708 setting, two bytes
    case 0x2B:  // J1939 address released
      SetAnswer(answer, {kAck});
      return;
    case 0x28:
      if (length < 2) break;
      state.j1939Packetizing = body[1] != 0;
      SetAnswer(answer, {kAck});
      return;
    case 0x2A:
      if (length < 10) break;
      if (takenAddresses[body[1]]) {
        SetAnswer(answer, {kAck, 0x2A, body[1]});
        return;
      }
      state.protectedAddress = body[1];
      SetAnswer(answer, {kAck});
      return;
    case 0x2D:  // address report
      if (length < 2) break;
      SetAnswer(answer, {0x2C, body[1]});
      return;
    case 0x6A:
      if (length < 3) break;
      state.canBitTiming[0] = body[1];
      state.canBitTiming[1] = body[2];
      SetAnswer(answer, {kAck});
      return;
    case 0x6B:
      SetAnswer(answer, {0x6A, state.canBitTiming[0], state.canBitTiming[1]});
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
      if (state.uart == UartLink::kJ1708) flags |= 0x01;
      if (state.uart == UartLink::kKind4) flags |= 0x02;
      if (state.can == CanLink::kCan) flags |= 0x20;
      if (state.can == CanLink::kJ1939) flags |= 0x40;
      SetAnswer(answer, {0x03, flags, identity.bootVersion[0], identity.bootVersion[1],
                         identity.applicationVersion[0], identity.applicationVersion[1],
                         identity.hardwareVersion[0], identity.hardwareVersion[1]});
      return;
    }
    case 0x04:
    case 0x17:
      HandleFirmware(body, length, answer);
      return;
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
      state.downloadMode = true;
      state.uart = UartLink::kClosed;
      state.can = CanLink::kClosed;
      state.canExtended = state.canStandard = false;
      SetAnswer(answer, {0x10, 0x00});
      return;
    case 0x11:
      SetAnswer(answer, {0x12, identity.busStatus});
      return;
    case 0x13:
      answer.body[0] = 0x14;
      answer.body[1] = 16;
      std::memcpy(answer.body + 2, identity.command512Reply, 16);
      answer.size = 18;
      return;
    case 0x18:
      answer.body[0] = 0x19;
      std::memcpy(answer.body + 1, identity.serialNumber, 4);
      answer.size = 5;
      return;
    case 0x1A:
      answer.body[0] = 0x1B;
      std::memcpy(answer.body + 1, identity.dateSerial, 10);
      answer.size = 11;
      return;
    default:
      break;
  }
  Negative(answer, code);
}

void SimAdapter::HandleOpen(const uint8_t* body, size_t length, Answer& answer) {
  if (length < 4) {
    Negative(answer, body[0]);
    return;
  }
  const uint8_t mode = body[1];
  switch (mode) {
    case 0x71:
    case 0x72: {
      const UartLink wanted = mode == 0x71 ? UartLink::kJ1708 : UartLink::kKind4;
      if (state.uart != wanted) filters[mode == 0x71 ? kFilterJ1708 : kFilterKind4].Clear();
      state.uart = wanted;
      break;
    }
    case 0x70:
      state.uart = UartLink::kClosed;
      break;
    case 0x43:
      if (state.can != CanLink::kJ1939) filters[kFilterJ1939].Clear();
      state.can = CanLink::kJ1939;
      state.canExtended = state.canStandard = false;
      break;
    case 0x33:
    case 0x23:
      if (state.can != CanLink::kCan) {
        filters[kFilterCan].Clear();
        state.canExtended = state.canStandard = false;
      }
      state.can = CanLink::kCan;
      (mode == 0x33 ? state.canExtended : state.canStandard) = true;
      state.canBitTiming[0] = body[2];
      state.canBitTiming[1] = body[3];
      break;
    case 0x03:
      state.can = CanLink::kClosed;
      state.canExtended = state.canStandard = false;
      break;
    default:
      Negative(answer, body[0]);
      return;
  }
  state.downloadMode = false;
  SetAnswer(answer, {kAck});
}

void SimAdapter::HandleFilter(const uint8_t* body, size_t length, Answer& answer) {
  const uint8_t type = body[0];
  const size_t set = type == 0x39   ? kFilterJ1708
                     : type == 0x2E ? kFilterJ1939
                     : type == 0x48 ? kFilterKind4
                                    : kFilterCan;
  if (length < 3 || body[2] > 3) {
    Negative(answer, type);
    return;
  }
  AdapterFilter& filter = filters[set];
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
      entry.linkOpen = state.uart == UartLink::kJ1708;
      break;
    case BusProtocol::kKind4:
      entry.linkOpen = state.uart == UartLink::kKind4;
      break;
    case BusProtocol::kJ1939:
      entry.linkOpen = state.can == CanLink::kJ1939;
      break;
    case BusProtocol::kCan:
      entry.linkOpen = state.can == CanLink::kCan &&
                       (info.message.extended ? state.canExtended : state.canStandard);
      break;
  }
  if (!info.wellFormed) ++stats.malformedTransmits;
  ++transmitCount;
  transmitLog.push_back(entry);
  while (transmitLog.size() > options.transmitLogSize) transmitLog.pop_front();
  // Every transmit is confirmed, in order, also one the bus did not take: the host pairs
  // confirmations with its pending sends by order alone.
  const uint8_t confirmation[3] = {kConfirmation, body[0], info.sequence};
  QueueRecord(confirmation, sizeof confirmation, true);
}

void SimAdapter::HandleFirmware(const uint8_t* body, size_t length, Answer& answer) {
  // body: code, total, then one Intel HEX record: count, address (2), type, data, checksum.
  const uint8_t code = body[0];
  if (!state.downloadMode || length < 7 || body[1] != length - 2 ||
      static_cast<size_t>(body[2]) + 5 != length - 2 || Checksum(body + 2, length - 2) != 0) {
    Negative(answer, code);
    return;
  }
  ++state.firmwareRecords;
  SetAnswer(answer, {kAck});
}

// ---- Bus ---------------------------------------------------------------------------------

void SimAdapter::Receive(const BusMessage& message) {
  {
    std::lock_guard lock(mutex);
    ReceiveLocked(message);
  }
  Notify();
}

void SimAdapter::ReceiveLocked(const BusMessage& message) {
  if (!present || stalled) {
    ++stats.trafficDropped;
    return;
  }
  // What the adapter makes of the message with its links as they are.
  BusMessage converted;
  const BusMessage* taken = nullptr;
  size_t set = 0;
  switch (message.protocol) {
    case BusProtocol::kJ1708:
      if (state.uart == UartLink::kJ1708) taken = &message, set = kFilterJ1708;
      break;
    case BusProtocol::kKind4:
      if (state.uart == UartLink::kKind4) taken = &message, set = kFilterKind4;
      break;
    case BusProtocol::kJ1939:
      if (state.can == CanLink::kJ1939) {
        taken = &message, set = kFilterJ1939;
      } else if (state.can == CanLink::kCan && state.canExtended &&
                 J1939ToCan(message, converted)) {
        taken = &converted, set = kFilterCan;
      }
      break;
    case BusProtocol::kCan:
      if (state.can == CanLink::kJ1939 && CanToJ1939(message, converted)) {
        taken = &converted, set = kFilterJ1939;
      } else if (state.can == CanLink::kCan &&
                 (message.extended ? state.canExtended : state.canStandard)) {
        taken = &message, set = kFilterCan;
      }
      break;
  }
  if (taken == nullptr) {
    ++stats.trafficFiltered;
    return;
  }
  bool passes;
  if (taken->protocol == BusProtocol::kCan) {
    uint8_t form[16];
    const size_t n = ClientFormCan(*taken, form);
    passes = filters[set].Matches(BusProtocol::kCan, form, n);
  } else {
    passes = filters[set].Matches(taken->protocol, taken->bytes, taken->length);
  }
  if (!passes) {
    ++stats.trafficFiltered;
    return;
  }
  uint8_t record[kMaxBusMessageBytes + 16];
  const size_t size = BuildMessageRecord(*taken, options.records, record, sizeof record);
  if (size == 0) {
    ++stats.trafficDropped;
    return;
  }
  QueueRecord(record, size, false);
}

void SimAdapter::AddGenerator(const BusMessage& message, uint32_t periodMs, uint32_t count,
                              uint64_t startMs) {
  std::lock_guard lock(mutex);
  generators.push_back(
      Generator{message, std::max<uint32_t>(periodMs, 1), count, count == 0, startMs});
}

void SimAdapter::ClearGenerators() {
  std::lock_guard lock(mutex);
  generators.clear();
}

void SimAdapter::Replay(std::vector<CandumpFrame> frames, double speed, uint64_t startMs) {
  std::lock_guard lock(mutex);
  replayFrames = std::move(frames);
  replayNext = 0;
  replaySpeed = speed;
  replayStartMs = startMs;
}

bool SimAdapter::ReplayDone() const {
  std::lock_guard lock(mutex);
  return replayNext >= replayFrames.size();
}

void SimAdapter::Tick(uint64_t nowMs) {
  bool any = false;
  {
    std::lock_guard lock(mutex);
    for (Generator& g : generators) {
      while ((g.endless || g.remaining > 0) && g.nextMs <= nowMs) {
        ReceiveLocked(g.message);
        g.nextMs += g.periodMs;
        if (!g.endless) --g.remaining;
        any = true;
      }
    }
    if (replayNext < replayFrames.size() && nowMs >= replayStartMs) {
      const uint64_t firstUs = replayFrames.front().timeUs;
      const uint64_t elapsedMs = nowMs - replayStartMs;
      while (replayNext < replayFrames.size()) {
        const CandumpFrame& frame = replayFrames[replayNext];
        if (replaySpeed > 0) {
          // Captures are not strictly ordered in time; the file's order is kept, and a
          // frame stamped before the first one is due at once.
          const uint64_t offsetUs = frame.timeUs > firstUs ? frame.timeUs - firstUs : 0;
          const double dueMs = static_cast<double>(offsetUs) / 1000.0 / replaySpeed;
          if (dueMs > static_cast<double>(elapsedMs)) break;
        }
        ReceiveLocked(frame.ToMessage());
        ++replayNext;
        any = true;
      }
    }
  }
  if (any) Notify();
}

void SimAdapter::Start() {
  std::lock_guard lock(mutex);
  if (runner.joinable()) return;
  runnerStop = false;
  runner = std::thread([this] {
    std::unique_lock lock(mutex);
    while (!runnerStop) {
      lock.unlock();
      Tick(NowMs());
      lock.lock();
      runnerWake.wait_for(lock, std::chrono::milliseconds(1), [this] { return runnerStop; });
    }
  });
}

void SimAdapter::Stop() {
  {
    std::lock_guard lock(mutex);
    if (!runner.joinable()) return;
    runnerStop = true;
  }
  runnerWake.notify_all();
  runner.join();
}

// ---- Faults ------------------------------------------------------------------------------

void SimAdapter::FailNextRequests(uint32_t count) {
  std::lock_guard lock(mutex);
  failRequests = count;
}

void SimAdapter::CorruptNextFrames(uint32_t count) {
  std::lock_guard lock(mutex);
  corruptFrames = count;
}

void SimAdapter::TruncateNextFrames(uint32_t count) {
  std::lock_guard lock(mutex);
  truncateFrames = count;
}

void SimAdapter::SetStalled(bool value) {
  {
    std::lock_guard lock(mutex);
    stalled = value;
    collector.Reset();
  }
  Notify();
}

void SimAdapter::SetAnswerDelay(uint32_t ms) {
  std::lock_guard lock(mutex);
  answerDelayMs = ms;
}

void SimAdapter::ResetDevice() {
  const SimStats keptStats = stats;
  state = AdapterSnapshot{};
  for (AdapterFilter& f : filters) f.Clear();
  answers.clear();
  pending.clear();
  pendingTraffic = 0;
  collector.Reset();
  failRequests = corruptFrames = truncateFrames = 0;
  stats = keptStats;
}

void SimAdapter::Unplug() {
  {
    std::lock_guard lock(mutex);
    present = false;
    ResetDevice();
  }
  Notify();
}

void SimAdapter::Replug() {
  {
    std::lock_guard lock(mutex);
    ResetDevice();
    present = true;
  }
  Notify();
}

void SimAdapter::SetRefused(uint8_t type, bool refused) {
  std::lock_guard lock(mutex);
  refusedTypes[type] = refused;
}

void SimAdapter::SetAddressTaken(uint8_t address, bool taken) {
  std::lock_guard lock(mutex);
  takenAddresses[address] = taken;
}

// ---- Observation -------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> SimAdapter::HostFrames() const {
  std::lock_guard lock(mutex);
  return {hostFrames.begin(), hostFrames.end()};
}

bool SimAdapter::Present() const {
  std::lock_guard lock(mutex);
  return present;
}

uint8_t SimAdapter::LineSpeedCode() const {
  std::lock_guard lock(mutex);
  return state.lineSpeedCode;
}

std::string SimAdapter::DeviceId() const { return identity.deviceId; }

uint32_t SimAdapter::AnswerDelayMs() const {
  std::lock_guard lock(mutex);
  return answerDelayMs;
}

std::vector<TransmitLogEntry> SimAdapter::Transmitted() const {
  std::lock_guard lock(mutex);
  return {transmitLog.begin(), transmitLog.end()};
}

uint64_t SimAdapter::TransmittedCount() const {
  std::lock_guard lock(mutex);
  return transmitCount;
}

AdapterSnapshot SimAdapter::Snapshot() const {
  std::lock_guard lock(mutex);
  AdapterSnapshot copy = state;
  for (size_t i = 0; i < 4; ++i) {
    copy.filters[i].passAll = filters[i].PassesAll();
    copy.filters[i].entries = filters[i].EntryCount();
  }
  return copy;
}

SimStats SimAdapter::Stats() const {
  std::lock_guard lock(mutex);
  return stats;
}

}  // namespace zel::sim
