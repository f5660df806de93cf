#include "server/link/serial_port.h"

#include <cstring>

#include "common/frame_checksum.h"
#include "platform/clock.h"
#include "server/link/record_types.h"

namespace zel {
namespace {

using platform::LineIo;

constexpr uint32_t kDefaultBaudRate = 115200;
constexpr uint32_t kLineBaseSpeed = 9600;
constexpr uint32_t kReadIntervalMs = 2;
constexpr uint32_t kReplyModeReadMs = 500;
constexpr uint32_t kModemSettleMs = 150;
// A settling wait that lasted this long cannot have told a flicker from a loss.
constexpr uint32_t kModemSettleOverrunMs = 2 * kModemSettleMs;
constexpr uint32_t kRtsStepMs = 50;
constexpr uint32_t kEventThreadJoinMs = 10000;
constexpr uint32_t kWriterJoinMs = 1000;
constexpr uint8_t kNegativesHandedUp = 6;
constexpr int kFramesBeforeAnswer = 16;
// Frames up to this many bytes may be written on the caller's thread (a status poll is 4).
constexpr int32_t kInlineWriteMax = 64;

constexpr uint8_t kLinkLost[] = {0x0B, 0x00, 0xF5, 0x10, 0x03};
constexpr uint8_t kLinkPresent[] = {0x0B, 0x02, 0xF3, 0x10, 0x03};
constexpr uint8_t kLinkInDoubt[] = {0x0B, 0x03, 0xF2, 0x10, 0x03};
constexpr uint8_t kNegativeRecord[] = {0x0E, 0xFF, 0xF3, 0x10, 0x03};

uint32_t ParseSpeed(const char* text) {
  // As atoi: blanks, an optional sign, digits up to the first other character.
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
         *text == '\f') {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    value = value * 10 + static_cast<uint32_t>(*text - '0');
  return negative ? 0u - value : value;
}

void WaitTicks(uint32_t ms) {
  // Polls the clock, as the RTS pulse is timed on the system's millisecond clock.
  const uint32_t start = platform::TickCount();
  while (platform::TickCount() - start < ms) platform::SleepMs(1);
}

}  // namespace

uint32_t SerialPort::UartSpeedFor(uint32_t rate) {
  switch (rate) {
    case 19200:
    case 38400:
    case 115200:
      return rate;
    case 57600:
      return 56000;
    default:
      return kLineBaseSpeed;
  }
}

uint8_t SerialPort::SpeedCodeFor(uint32_t rate) {
  switch (rate) {
    case 19200:
      return 1;
    case 38400:
      return 2;
    case 57600:
      return 3;
    case 115200:
      return 4;
    default:
      return 0;
  }
}

uint32_t SerialPort::ReplyTimeoutFor(uint32_t rate) {
  switch (rate) {
    case 19200:
      return 1050;
    case 38400:
      return 500;
    case 57600:
      return 360;
    case 115200:
      return 180;
    default:
      return 2000;
  }
}

SerialPort::SerialPort(RawFrameSink& sink, AdapterLinkState& state, const char* portName)
    : Port(sink, portName), state_(state) {
  const char* parameter = SplitName();
  baudRate_ = parameter == nullptr ? kDefaultBaudRate : ParseSpeed(parameter);
  replyTimeout_ = ReplyTimeoutFor(baudRate_);
}

SerialPort::~SerialPort() {
  if (isOpen_) Close();
}

int16_t SerialPort::Open() {
  if (isOpen_) return PortStatus::kInUse;
  if (!nameFits_) return PortStatus::kNotFound;
  switch (line_.Open(name_)) {
    case platform::SerialOpenResult::kOpened:
      break;
    case platform::SerialOpenResult::kAccessDenied:
      return PortStatus::kAccessDenied;
    case platform::SerialOpenResult::kInUse:
      return PortStatus::kInUse;
    case platform::SerialOpenResult::kNotFound:
    case platform::SerialOpenResult::kFailed:
      return PortStatus::kNotFound;
  }
  line_.SetReadInterval(kReadIntervalMs);
  line_.Configure(kLineBaseSpeed, true, false);

  uint32_t status = 0;
  line_.ModemStatus(status);
  lastModemStatus_ = status;
  if ((status & platform::kModemRlsd) == 0) {
    line_.Close();
    return PortStatus::kNoAdapter;
  }

  isOpen_ = true;
  linkEnabled_ = 1;
  stopWriter_ = platform::Event::CreateLocal();
  writeRequest_ = platform::Event::CreateLocal();
  stopEvents_ = false;
  queues_.Open();
  writer_.Start([this] { WriterThread(); }, platform::ThreadPriority::kAboveNormal);
  eventThread_.Start([this] { EventThread(); }, platform::ThreadPriority::kHighest);

  // Speed agreement: tell the adapter at 9600 baud which speed follows, then change to it.
  const uint32_t wanted = baudRate_;
  baudRate_ = kLineBaseSpeed;
  SetLineSpeed();
  bool agreed = Probe();
  baudRate_ = wanted;
  agreed = agreed && Probe();
  if (agreed) {
    SetLineSpeed();
    agreed = Probe();
  }
  if (!agreed) {
    Close();
    return PortStatus::kNoLineSpeed;
  }
  return PortStatus::kOpen;
}

void SerialPort::Close() {
  if (isOpen_) {
    stopEvents_ = true;
    line_.Interrupt();
    PurgeLine(true, false);
    // A thread cannot be terminated safely here; the interrupted line ends both at once, so
    // the bounded join is only ever followed by an unbounded one when OnFrame itself hangs.
    if (!eventThread_.Join(kEventThreadJoinMs)) eventThread_.Join(platform::kInfinite);
    stopWriter_.Set();
    PurgeLine(false, true);
    if (!writer_.Join(kWriterJoinMs)) writer_.Join(platform::kInfinite);
    line_.Configure(kLineBaseSpeed, true, false);
    PurgeLine(true, true);
    line_.Close();
    isOpen_ = false;
  }
  stopWriter_.Close();
  writeRequest_.Close();
  queues_.Close();
  linkEnabled_ = 0;
}

int32_t SerialPort::Write(const uint8_t* bytes, int32_t length) {
  if (!isOpen_ || linkEnabled_ == 0 || bytes == nullptr || length <= 0 ||
      length > kFrameBufferSize) {
    return 0;
  }
  if (!queues_.QueueWrite(bytes, static_cast<uint32_t>(length))) return 0;
  // A short frame goes out at once on the caller's thread when the line is free (nothing
  // being collected or written), which spares waking the writer for every status poll. Long
  // frames and paced J1708 frames stay with the writer: they may take the line's time.
  if (length <= kInlineWriteMax && bytes[0] != kMsgJ1708Transmit) {
    if (eventThreadId_.load() == std::this_thread::get_id()) {
      // The receiving thread holds the line whenever it hands a frame up: a poll sent from
      // there (the scheduler run at once after an answer) goes out before it reads on.
      SendWaitingFrame();
      return length;
    }
    std::unique_lock io(ioMutex_, std::try_to_lock);
    if (io.owns_lock()) {
      SendWaitingFrame();
      return length;
    }
  }
  writeRequest_.Set();
  return length;
}

int32_t SerialPort::ReadReply(uint8_t* buffer, uint32_t capacity) {
  if (!isOpen_) return 0;
  return queues_.TakeReply(buffer, capacity);
}

void SerialPort::SetReplyMode(bool on) {
  if (replyMode_ || !isOpen_) {
    replyMode_ = on;
    return;
  }
  replyMode_ = on;
  // Whatever was queued or under way before the exchange is dropped, so that the probes'
  // answers and the exchange's reply are not taken for those of older frames.
  queues_.Writes().Clear();
  PurgeLine(true, true);
  if (!Resync()) {
    uint32_t status = 0;
    if (line_.ModemStatus(status)) lastModemStatus_ = status;
    platform::SleepMs(100);
    PurgeLine(true, true);
    Resync();
  }
}

void SerialPort::Redetect() {
  if (!isOpen_) return;
  uint32_t status = 0;
  if (!line_.ModemStatus(status)) return;
  lastModemStatus_ = status;
  if ((status & platform::kModemRlsd) == 0) return;
  PurgeLine(true, true);
  linkEnabled_ = 1;
  replyMode_ = false;
  nakStreak_ = 0;
  sink_.OnBytes(kLinkPresent, sizeof kLinkPresent);
  line_.ArmEvents();
}

void SerialPort::SetLineSpeed() {
  const uint32_t uart = UartSpeedFor(baudRate_);
  if (SpeedCodeFor(baudRate_) == 0) {
    // The RTS pulse brings the adapter back to 9600 baud.
    WaitTicks(kRtsStepMs);
    line_.SetRts(true);
    WaitTicks(kRtsStepMs);
    line_.SetRts(false);
  }
  // RTS on again with the settings.
  line_.Configure(uart, true, false);
}

bool SerialPort::Probe() {
  uint8_t frame[5] = {kSipLineSpeed, SpeedCodeFor(baudRate_), 0, 0x10, 0x03};
  frame[2] = FrameChecksum(frame, 2);
  Write(frame, sizeof frame);
  // Traffic received meanwhile is not the answer: in reply mode nobody else hands it on.
  uint8_t reply[kFrameBufferSize];
  for (int skipped = 0; skipped < kFramesBeforeAnswer; ++skipped) {
    const int32_t n = ReadReply(reply, sizeof reply);
    if (n <= 0) return false;
    if (IsUnsolicitedRecord(reply[0])) {
      if (replyMode_) sink_.OnBytes(reply, n);
      continue;
    }
    if (replyMode_) return true;
    return n == 5 && reply[0] == kRecordAck;
  }
  return false;
}

bool SerialPort::Resync() {
  const uint32_t wanted = baudRate_;
  baudRate_ = kLineBaseSpeed;
  SetLineSpeed();
  platform::SleepMs(30);
  const bool atBase = Probe();
  baudRate_ = wanted;
  if (!atBase) return false;
  platform::SleepMs(15);
  if (!Probe()) return false;
  SetLineSpeed();
  platform::SleepMs(15);
  return Probe();
}

void SerialPort::WriterThread() {
  for (;;) {
    const int which = platform::Event::WaitAny({&stopWriter_, &writeRequest_}, platform::kInfinite);
    if (which != 1) break;
    WriteStep();
  }
  PurgeLine(false, true);
}

void SerialPort::WriteStep() {
  std::lock_guard io(ioMutex_);
  SendWaitingFrame();
}

void SerialPort::SendWaitingFrame() {
  uint8_t frame[kFrameBufferSize];
  const uint32_t length = queues_.Writes().Take(frame);
  if (length == 0) return;
  // One frame per turn: the event thread may collect an answer before the next goes out.
  if (!queues_.Writes().Empty()) writeRequest_.Set();

  if (frame[0] == kMsgJ1708Transmit) {
    state_.extraTickDelay = ExtraTickDelayFor(length);
    // Compared as a difference, so that the clock's wrap at 2^32 ms never turns into a wait
    // of weeks.
    const uint32_t next = state_.nextWriteTime.load();
    const int32_t ahead = static_cast<int32_t>(next - platform::TickCount());
    if (next != 0 && ahead > 0) {
      platform::SleepMs(static_cast<uint32_t>(ahead) + 5 * nakStreak_.load());
    }
  }

  uint32_t offset = 0;
  while (offset < length) {
    const uint32_t remaining = length - offset;
    uint32_t written = 0;
    const LineIo result = line_.Write(frame + offset, remaining, written);
    // About 1 ms per byte on the wire before the next J1708 frame may leave.
    state_.nextWriteTime = platform::TickCount() + remaining - 5;
    if (result == LineIo::kInterrupted) {
      stopWriter_.Set();
      return;
    }
    if (result != LineIo::kDone) return;
    offset += written;
  }
}

void SerialPort::EventThread() {
  eventThreadId_ = std::this_thread::get_id();
  for (;;) {
    uint32_t events = 0;
    if (HasStagedBytes()) {
      // The next frame has begun in what the last read brought: no need to wait for the line,
      // only to take a carrier change the line has noted meanwhile.
      if (line_.WaitEvent(0, events) == LineIo::kInterrupted) break;
      events = (events & platform::kLineEventRlsd) | platform::kLineEventRxChar;
    } else {
      {
        std::lock_guard lock(ioMutex_);
        line_.ArmEvents();
      }
      if (line_.WaitEvent(platform::kInfinite, events) != LineIo::kDone) break;
    }
    std::lock_guard lock(ioMutex_);
    if (stopEvents_) break;
    if (events & platform::kLineEventRlsd) CheckModem(true);
    if (events & platform::kLineEventRxChar) {
      if (linkEnabled_ == 0) {
        // Nobody collects what an adapter without carrier sends: it is dropped, as every
        // event drops it, so that the line never fills. A line left full holds back what
        // comes after the bytes (on the virtual null-modem, carrier detect's return itself),
        // and its pending bytes would wake this thread again at once, without end.
        PurgeLine(true, false);
        CheckModem(false);
        continue;
      }
      if (ReadFrame()) {
        if (!replyMode_) sink_.OnBytes(readBuffer_, static_cast<int32_t>(bytesReceived_));
        // Outside reply mode nobody takes them: only the frame a probe may wait for is kept.
        queues_.PostReply(readBuffer_, bytesReceived_, replyMode_);
      }
      // Bytes after the frame stay: they are the start of the next one. A carrier change
      // while the frame was read and handed up is taken before the events are armed afresh.
      uint32_t pending = 0;
      line_.WaitEvent(0, pending);
      CheckModem((pending & platform::kLineEventRlsd) != 0);
    }
  }
  PurgeLine(true, false);
  eventThreadId_ = std::thread::id{};
}

bool SerialPort::HasStagedBytes() {
  if (purges_.load() != purgesSeen_) {
    purgesSeen_ = purges_.load();
    stagedStart_ = stagedEnd_ = 0;
  }
  return stagedStart_ != stagedEnd_;
}

bool SerialPort::ReadFrame() {
  collector_.Reset();
  for (;;) {
    if (!HasStagedBytes()) {
      const bool first = collector_.Size() == 0;
      // The first read waits for the frame to begin; a read that continues a frame waits
      // only the inter-character interval, so a frame that stalls ends at once. A batch frame
      // whose own total says that records are still due waits for them up to the frame
      // collection time: a driver or a pseudo-terminal that hands a long frame over in pieces
      // on a busy machine may pause longer than the interval in the middle of one.
      uint32_t wait = replyMode_ ? kReplyModeReadMs : replyTimeout_;
      if (!first) wait = collector_.AwaitsAnnouncedBytes() ? replyTimeout_ : kReadIntervalMs;
      const uint32_t purgesBefore = purges_.load();
      uint32_t n = 0;
      const LineIo result = line_.ReadAvailable(staged_, sizeof staged_, wait, n);
      if (result == LineIo::kInterrupted || result == LineIo::kFailed) return false;
      if (result == LineIo::kTimedOut && first) return false;
      // A stall, or a line that hung up, ends the frame.
      if (n == 0) return HandUpNegative();
      if (purges_.load() != purgesBefore) {
        // Purged while the read ran: what it brought may be older than the purge.
        purgesSeen_ = purges_.load();
        collector_.Reset();
        continue;
      }
      stagedStart_ = 0;
      stagedEnd_ = n;
    }
    int32_t used = 0;
    const FrameCollector::Result result = collector_.Feed(
        staged_ + stagedStart_, static_cast<int32_t>(stagedEnd_ - stagedStart_), used);
    stagedStart_ += static_cast<uint32_t>(used);
    if (result == FrameCollector::Result::kOverflow) return HandUpNegative();
    if (result == FrameCollector::Result::kNeedMore) continue;

    bytesReceived_ = static_cast<uint32_t>(collector_.Size());
    std::memcpy(readBuffer_, collector_.Data(), bytesReceived_);
    if (readBuffer_[0] != kRecordNegative) {
      // Traffic the adapter sends of its own accord between the negative answers is no
      // answer to the refused frame: it ends neither the run nor the retransmissions.
      if (!IsUnsolicitedRecord(readBuffer_[0])) {
        if (nakStreak_ > 0) --nakStreak_;
        state_.nakCount = 0;
      }
      return true;
    }
    ++nakStreak_;
    const uint8_t naks = static_cast<uint8_t>(state_.nakCount.load() + 1);
    state_.nakCount = naks;
    if (naks >= kNegativesHandedUp) {
      state_.nakCount = 0;
      return true;
    }
    if (replyMode_) return true;
    // The adapter refused the last frame: it goes out again. What follows the negative
    // answer on the line is the adapter's next frame and stays.
    queues_.Writes().Retransmit();
    PurgeLine(false, true);
    platform::SleepMs(10u * naks);
    writeRequest_.Set();
    return false;
  }
}

bool SerialPort::HandUpNegative() {
  PurgeLine(true, true);
  std::memcpy(readBuffer_, kNegativeRecord, sizeof kNegativeRecord);
  bytesReceived_ = sizeof kNegativeRecord;
  return true;
}

void SerialPort::PurgeLine(bool receive, bool transmit) {
  line_.Purge(receive, transmit);
  if (receive) purges_.fetch_add(1);
}

void SerialPort::CheckModem(bool carrierChanged) {
  uint32_t status = 0;
  const bool known = line_.ModemStatus(status);
  // The look itself may take in a change the caller has not seen (the line takes in what
  // has arrived when asked for the modem lines): a carrier that dropped and came back after
  // the caller's last look for events and before this one shows only there.
  uint32_t noted = 0;
  line_.WaitEvent(0, noted);
  carrierChanged = carrierChanged || (noted & platform::kLineEventRlsd) != 0;
  if (known && status == lastModemStatus_ && carrierChanged && !replyMode_ &&
      (status & platform::kModemRlsd) != 0) {
    // The line noted a change of carrier detect that was over before the port looked: the
    // same flicker as below, only shorter than the time it took to look.
    sink_.OnBytes(kLinkInDoubt, sizeof kLinkInDoubt);
  }
  if (known && status != lastModemStatus_) {
    const bool carrierDropped =
        (status & platform::kModemRlsd) == 0 && (lastModemStatus_ & platform::kModemRlsd) != 0;
    const uint32_t settleStart = platform::TickCount();
    platform::SleepMs(kModemSettleMs);
    line_.ModemStatus(status);
    // A wait that took far longer than asked (a machine too busy to run this thread in time)
    // cannot tell a flicker from a drop of any length.
    const bool overran = platform::TickCount() - settleStart >= kModemSettleOverrunMs;
    if (status == lastModemStatus_ && carrierDropped && !replyMode_) {
      if (overran) {
        // Taken as the loss it may have been: the clients are told, and the adapter's return
        // starts the usual reconfiguration.
        PurgeLine(true, true);
        queues_.Writes().Clear();
        sink_.OnBytes(kLinkLost, sizeof kLinkLost);
        sink_.OnBytes(kLinkPresent, sizeof kLinkPresent);
      } else {
        // Carrier detect dropped and came back within the settling time: a flicker, or an
        // adapter unplugged and plugged in again at once, which has forgotten its datalinks
        // and filters. Neither is reported as lost; the controller asks the adapter which it
        // was.
        sink_.OnBytes(kLinkInDoubt, sizeof kLinkInDoubt);
      }
    }
    if (status != lastModemStatus_) {
      PurgeLine(true, true);
      lastModemStatus_ = status;
      linkEnabled_ = (status & platform::kModemRlsd) != 0 ? 1 : 0;
      replyMode_ = false;
      // Frames queued for an adapter that went away are not sent to the one that comes back.
      if (linkEnabled_ == 0) queues_.Writes().Clear();
      if (linkEnabled_ != 0) {
        sink_.OnBytes(kLinkPresent, sizeof kLinkPresent);
      } else {
        sink_.OnBytes(kLinkLost, sizeof kLinkLost);
      }
    }
  }
  line_.ArmEvents();
}

}  // namespace zel
