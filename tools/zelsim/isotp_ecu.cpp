/*
 * Runs a simulated UDS ECU on one request/response identifier pair. OnBus runs on the adapter's
 * side and only queues matching frames. A worker thread in Run hands them to HandleFrame, drives
 * the timed work (Wait frames, paced Consecutive Frames, one-second timeouts), and delivers queued
 * frames to the adapter with the mutex released. HandleRequest gets the answer from UdsEcu and
 * sends it as a Single Frame, or as a First Frame followed by SendConsecutive's frames. All
 * protocol state and fault settings share one mutex.
 */
#include "zelsim/isotp_ecu.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace zel::sim {
namespace {

constexpr uint8_t kPad = 0xAA;
// One second, used both while waiting for the tester's Flow Control and between Consecutive Frames
// of a request.
constexpr uint64_t kTimeoutUs = 1000000;  // N_Bs and N_Cr of the ECU
constexpr uint64_t kWaitSpacingUs = 100000;

uint64_t StminUs(uint8_t code) {
  // Codes 0x00-0x7F are milliseconds (0x14 gives 20000 us) and 0xF1-0xF9 are hundreds of
  // microseconds (0xF3 gives 300 us). Any other code is treated as 127 ms.
  if (code <= 0x7F) return code * 1000ull;
  if (code >= 0xF1 && code <= 0xF9) return (code - 0xF0) * 100ull;
  return 127000;
}

}  // namespace

bool ParseEcuAddressing(const std::string& text, EcuAddressing& a) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string request = text.substr(0, colon);
  const std::string response = text.substr(colon + 1);
  auto parse = [](const std::string& s, uint32_t& v) {
    if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    v = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
    return true;
  };
  if (!parse(request, a.requestId) || !parse(response, a.responseId)) return false;
  // More than 3 digits on either side makes both identifiers 29-bit, so "07E0:7E8" is extended
  // too. The limit check then rejects any value too large for the chosen width.
  a.extended = request.size() > 3 || response.size() > 3;
  const uint32_t limit = a.extended ? 0x1FFFFFFF : 0x7FF;
  return a.requestId <= limit && a.responseId <= limit;
}

SimEcu::SimEcu(SimAdapter& adapter, const EcuAddressing& addressing)
    : adapter_(adapter), addressing_(addressing) {
  // Frames the tap delivers before the thread starts wait in inbox_ under the mutex.
  tapId_ = adapter_.AddBusTap([this](const BusMessage& m) { OnBus(m); });
  thread_ = std::thread([this] { Run(); });
}

SimEcu::~SimEcu() {
  // The tap is removed first so no OnBus call reaches the ECU during teardown; only then is the
  // thread stopped and joined.
  adapter_.RemoveBusTap(tapId_);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

uint64_t SimEcu::NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Each setter takes the mutex because Run reads these fields on the ECU thread.
void SimEcu::SetFlowControl(uint8_t blockSize, uint8_t stmin) {
  std::lock_guard lock(mutex_);
  blockSize_ = blockSize;
  stmin_ = stmin;
}
void SimEcu::DropConsecutive(int n) {
  std::lock_guard lock(mutex_);
  dropCf_ = n;
}
void SimEcu::WrongSequence(int n) {
  std::lock_guard lock(mutex_);
  wrongSnCf_ = n;
}
void SimEcu::NoFlowControl() {
  std::lock_guard lock(mutex_);
  noFlowControl_ = true;
}
void SimEcu::SlowConsecutive(uint32_t gapMs) {
  std::lock_guard lock(mutex_);
  cfGapMs_ = gapMs;
}
void SimEcu::WaitFrames(int count) {
  std::lock_guard lock(mutex_);
  waitFrames_ = count;
}
void SimEcu::Overflow() {
  std::lock_guard lock(mutex_);
  overflow_ = true;
}
void SimEcu::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

std::vector<SimEcu::Seen> SimEcu::SeenFrames() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SimEcu::Seen> SimEcu::SentFrames() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::vector<uint8_t>> SimEcu::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimEcu::OnBus(const BusMessage& m) {
  // Only CAN frames in this ECU's identifier format and on its request identifier are taken. The
  // arrival time is stamped here, before the worker sees the frame.
  if (m.protocol != BusProtocol::kCan || m.extended != addressing_.extended ||
      m.id != addressing_.requestId) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    inbox_.emplace_back(NowUs(), std::vector<uint8_t>(m.bytes, m.bytes + m.length));
  }
  wake_.notify_all();
}

void SimEcu::Queue(std::vector<uint8_t> data) {
  // Short frames are padded to 8 bytes with 0xAA; every caller runs inside Run with the mutex
  // held.
  data.resize(8, kPad);
  outbox_.push_back(std::move(data));
}

void SimEcu::QueueFlowControl(uint8_t status) {
  // Status 0 means continue, 1 wait and 2 overflow; the frame always carries the ECU's own block
  // size and STmin.
  Queue({static_cast<uint8_t>(0x30 | status), blockSize_, stmin_});
}

void SimEcu::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    while (!inbox_.empty()) {
      // Frames are handled in arrival order, and each is recorded in seen_ before it can change
      // any state.
      auto [at, data] = std::move(inbox_.front());
      inbox_.pop_front();
      seen_.push_back({at, data});
      HandleFrame(data, at);
    }
    const uint64_t now = NowUs();
    // One Wait frame is sent per pass, 100 ms apart, and the continue follows the last one at
    // once. For example, wait 2 gives a Wait at t, then a Wait and a continue at t + 100 ms.
    if (pendingWaits_ > 0 && now >= nextWaitUs_) {
      QueueFlowControl(1);
      nextWaitUs_ = now + kWaitSpacingUs;
      if (--pendingWaits_ == 0) QueueFlowControl(0);
    }
    if (tx_ == TxState::kSending && now >= txNextUs_) SendConsecutive(now);
    // A missing Flow Control abandons the response, and a stalled reception is dropped the same
    // way.
    if (tx_ == TxState::kWaitFlowControl && now >= txDeadline_) tx_ = TxState::kIdle;
    if (rxActive_ && now >= rxDeadline_) rxActive_ = false;

    if (!outbox_.empty()) {
      std::vector<std::vector<uint8_t>> out;
      out.swap(outbox_);
      for (const auto& frame : out) sent_.push_back({NowUs(), frame});
      // The mutex is released while frames go to the adapter so OnBus can keep queuing. The loop
      // then starts over so that anything that arrived meanwhile is handled before sleeping.
      lock.unlock();
      for (const auto& frame : out) {
        adapter_.Receive(
            BusMessage::Can(addressing_.extended, addressing_.responseId, frame.data(), frame.size()));
      }
      lock.lock();
      continue;
    }
    // next is the earliest pending deadline, or 0 when there is none. With none, the thread sleeps
    // until notified; if a deadline has already passed, it loops without waiting.
    uint64_t next = 0;
    auto consider = [&next](uint64_t at) { next = next == 0 ? at : std::min(next, at); };
    if (pendingWaits_ > 0) consider(nextWaitUs_);
    if (tx_ == TxState::kSending) consider(txNextUs_);
    if (tx_ == TxState::kWaitFlowControl) consider(txDeadline_);
    if (rxActive_) consider(rxDeadline_);
    if (!inbox_.empty() || stop_) continue;
    if (next == 0) {
      wake_.wait(lock);
    } else if (next > NowUs()) {
      wake_.wait_for(lock, std::chrono::microseconds(next - NowUs()));
    }
  }
}

void SimEcu::HandleFrame(const std::vector<uint8_t>& d, uint64_t now) {
  if (d.empty()) return;
  switch (d[0] >> 4) {
    case 0x0: {  // Single Frame
      // The low nibble is the length, 1 to 7, and it must fit in the frame. A Single Frame also
      // ends any segmented reception in progress.
      const size_t length = d[0] & 0x0F;
      if (length == 0 || length + 1 > d.size()) return;
      rxActive_ = false;
      HandleRequest(std::vector<uint8_t>(d.begin() + 1, d.begin() + 1 + length), now);
      break;
    }
    case 0x1: {  // First Frame
      // A First Frame needs all 8 bytes: the PCI, a 12-bit length and 6 data bytes.
      if (d.size() < 8) return;
      rxLength_ = static_cast<uint32_t>((d[0] & 0x0F) << 8 | d[1]);
      // Both faults consume themselves, and the request is not reassembled in either case.
      if (noFlowControl_) {
        noFlowControl_ = false;
        rxActive_ = false;
        return;
      }
      if (overflow_) {
        overflow_ = false;
        rxActive_ = false;
        QueueFlowControl(2);
        return;
      }
      rx_.assign(d.begin() + 2, d.end());
      rxActive_ = true;
      rxSequence_ = 1;
      rxBlockCount_ = 0;
      // The deadline allows for the Wait frames still to come; for example, 3 Wait frames give 1.3
      // s.
      rxDeadline_ = now + kTimeoutUs + static_cast<uint64_t>(waitFrames_) * kWaitSpacingUs;
      if (waitFrames_ > 0) {
        pendingWaits_ = waitFrames_;
        waitFrames_ = 0;
        nextWaitUs_ = now;
      } else {
        QueueFlowControl(0);
      }
      break;
    }
    case 0x2: {  // Consecutive Frame
      if (!rxActive_) return;
      // Sequence numbers start at 1 after the First Frame and wrap from 15 to 0.
      if ((d[0] & 0x0F) != rxSequence_) {
        rxActive_ = false;  // a wrong sequence number ends the reception
        return;
      }
      // Padding beyond the announced length is not copied. For length 20, the First Frame holds 6
      // bytes, the first Consecutive Frame adds 7 and the second adds the last 7.
      const size_t take = std::min<size_t>(d.size() - 1, rxLength_ - rx_.size());
      rx_.insert(rx_.end(), d.begin() + 1, d.begin() + 1 + static_cast<long>(take));
      rxSequence_ = static_cast<uint8_t>((rxSequence_ + 1) & 0x0F);
      rxDeadline_ = now + kTimeoutUs;
      if (rx_.size() >= rxLength_) {
        rxActive_ = false;
        HandleRequest(rx_, now);
      } else if (blockSize_ != 0 && ++rxBlockCount_ == blockSize_) {
        rxBlockCount_ = 0;
        QueueFlowControl(0);
      }
      break;
    }
    case 0x3: {  // Flow Control from the tester, for our response
      // A Flow Control is ignored unless the ECU is waiting for one, so one arriving mid-block has
      // no effect.
      if (tx_ != TxState::kWaitFlowControl || d.size() < 3) return;
      const uint8_t status = d[0] & 0x0F;
      if (status == 0) {
        txBlockSize_ = d[1];
        txBlockLeft_ = d[1];
        // The gap is the larger of the tester's STmin and the slow-cf fault. For example, STmin
        // 0xF5 (500 us) with slow-cf 20 gives 20 ms.
        txGapUs_ = std::max<uint64_t>(StminUs(d[2]), cfGapMs_ * 1000ull);
        tx_ = TxState::kSending;
        txNextUs_ = now;
      } else if (status == 1) {
        // A Wait restarts the timeout; overflow or any reserved status abandons the response.
        txDeadline_ = now + kTimeoutUs;
      } else {
        tx_ = TxState::kIdle;
      }
      break;
    }
    default:
      break;
  }
}

void SimEcu::HandleRequest(const std::vector<uint8_t>& request, uint64_t now) {
  // The request is recorded before the silent check, so Requests also lists requests that got no
  // answer.
  requests_.push_back(request);
  if (silent_) return;
  std::vector<uint8_t> response = uds_.Handle(request);
  // An empty answer from UdsEcu means nothing is sent.
  if (response.empty()) return;
  if (response.size() <= 7) {
    std::vector<uint8_t> frame{static_cast<uint8_t>(response.size())};
    frame.insert(frame.end(), response.begin(), response.end());
    Queue(std::move(frame));
    return;
  }
  response_ = std::move(response);
  const size_t length = std::min<size_t>(response_.size(), 4095);
  std::vector<uint8_t> frame{static_cast<uint8_t>(0x10 | (length >> 8)),
                             static_cast<uint8_t>(length & 0xFF)};
  // The first 6 bytes go into the First Frame, so Consecutive Frames start at offset 6 with
  // sequence 1.
  frame.insert(frame.end(), response_.begin(), response_.begin() + 6);
  Queue(std::move(frame));
  txOffset_ = 6;
  txSequence_ = 1;
  cfIndex_ = 0;
  tx_ = TxState::kWaitFlowControl;
  txDeadline_ = now + kTimeoutUs;
}

void SimEcu::SendConsecutive(uint64_t now) {
  const size_t take = std::min<size_t>(7, response_.size() - txOffset_);
  ++cfIndex_;
  uint8_t sequence = txSequence_;
  // cfIndex_ counts from 1, and the faulted frame gets its sequence number plus one.
  if (cfIndex_ == wrongSnCf_) sequence = static_cast<uint8_t>((sequence + 1) & 0x0F);
  // A dropped frame still advances offset and sequence, so the tester sees a gap in both.
  if (cfIndex_ != dropCf_) {
    std::vector<uint8_t> frame{static_cast<uint8_t>(0x20 | sequence)};
    frame.insert(frame.end(), response_.begin() + static_cast<long>(txOffset_),
                 response_.begin() + static_cast<long>(txOffset_ + take));
    Queue(std::move(frame));
  }
  txOffset_ += take;
  txSequence_ = static_cast<uint8_t>((txSequence_ + 1) & 0x0F);
  txNextUs_ = now + txGapUs_;
  // The last frame ends the transfer and clears the one-shot faults that applied to it.
  if (txOffset_ >= response_.size()) {
    tx_ = TxState::kIdle;
    dropCf_ = 0;
    wrongSnCf_ = 0;
    cfGapMs_ = 0;
    return;
  }
  // With a nonzero block size, the ECU waits for a new Flow Control after that many frames, with a
  // fresh timeout.
  if (txBlockSize_ != 0 && --txBlockLeft_ == 0) {
    tx_ = TxState::kWaitFlowControl;
    txDeadline_ = now + kTimeoutUs;
  }
}

}  // namespace zel::sim
