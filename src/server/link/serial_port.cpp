#include "server/link/serial_port.h"

#include <cstring>

#include "common/frame_checksum.h"
#include "platform/clock.h"
#include "server/link/extra_tick_delay.h"
#include "server/link/frame_channel.h"

namespace zel {
namespace {

using platform::LineIo;

constexpr uint32_t kDefaultBaudRate = 115200;
constexpr uint32_t kLineBaseSpeed = 9600;
constexpr uint32_t kReadIntervalMs = 2;
constexpr uint32_t kReplyModeReadMs = 500;
constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kModemSettleMs = 150;
constexpr uint32_t kRtsStepMs = 50;
constexpr uint32_t kEventThreadJoinMs = 10000;
constexpr uint32_t kWriterJoinMs = 1000;
constexpr uint8_t kNegativesHandedUp = 6;
constexpr uint8_t kSpeedMessage = 0x09;
constexpr int kFramesBeforeAnswer = 16;
constexpr uint8_t kJ1708Transmit = 0x30;
// Frames up to this many bytes may be written on the caller's thread (a status poll is 4).
constexpr int32_t kInlineWriteMax = 64;

constexpr uint8_t kLinkLost[] = {0x0B, 0x00, 0xF5, 0x10, 0x03};
constexpr uint8_t kLinkPresent[] = {0x0B, 0x02, 0xF3, 0x10, 0x03};
constexpr uint8_t kLinkInDoubt[] = {0x0B, 0x03, 0xF2, 0x10, 0x03};
constexpr uint8_t kNegativeRecord[] = {0x0E, 0xFF, 0xF3, 0x10, 0x03};

// Process-wide, as the adapter link is: consecutive negative answers, and the time before
// which the next J1708 transmit frame waits (0: none written yet).
std::atomic<uint8_t> nakCount{0};
std::atomic<uint32_t> nextWriteTime{0};

// The port whose event thread this is: that thread holds ioMutex while it hands frames up, so
// a write it makes itself (from OnFrame) goes to the writer.
thread_local const SerialPort* eventThreadOf = nullptr;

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

SerialPort::SerialPort(FrameChannel& channel, const char* portName) : Port(channel, portName) {
  const char* parameter = SplitName();
  baudRate = parameter == nullptr ? kDefaultBaudRate : ParseSpeed(parameter);
  replyTimeout = ReplyTimeoutFor(baudRate);
}

SerialPort::~SerialPort() {
  if (isOpen) Close();
}

int16_t SerialPort::Open() {
  if (isOpen) return PortStatus::kInUse;
  if (!nameFits) return PortStatus::kNotFound;
  switch (line.Open(name)) {
    case platform::SerialOpenResult::kOpened:
      break;
    case platform::SerialOpenResult::kAccessDenied:
    case platform::SerialOpenResult::kInUse:
      return PortStatus::kInUse;
    case platform::SerialOpenResult::kNotFound:
    case platform::SerialOpenResult::kFailed:
      return PortStatus::kNotFound;
  }
  line.SetReadInterval(kReadIntervalMs);
  line.Configure(kLineBaseSpeed, true, false);

  uint32_t status = 0;
  line.ModemStatus(status);
  lastModemStatus = status;
  if ((status & platform::kModemRlsd) == 0) {
    line.Close();
    return PortStatus::kNoAdapter;
  }

  isOpen = true;
  linkEnabled = 1;
  stopWriter = platform::Event::CreateLocal();
  writeRequest = platform::Event::CreateLocal();
  stopEvents = false;
  replyReady = platform::Event::CreateLocal();
  writer.Start([this] { WriterThread(); }, platform::ThreadPriority::AboveNormal);
  eventThread.Start([this] { EventThread(); }, platform::ThreadPriority::Highest);

  // Speed agreement: tell the adapter at 9600 baud which speed follows, then change to it.
  const uint32_t wanted = baudRate;
  baudRate = kLineBaseSpeed;
  SetLineSpeed();
  bool agreed = Probe();
  baudRate = wanted;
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
  if (isOpen) {
    stopEvents = true;
    line.Interrupt();
    PurgeLine(true, false);
    // A thread cannot be terminated safely here; the interrupted line ends both at once, so
    // the bounded join is only ever followed by an unbounded one when OnFrame itself hangs.
    if (!eventThread.Join(kEventThreadJoinMs)) eventThread.Join(platform::kInfinite);
    stopWriter.Set();
    PurgeLine(false, true);
    if (!writer.Join(kWriterJoinMs)) writer.Join(platform::kInfinite);
    line.Configure(kLineBaseSpeed, true, false);
    PurgeLine(true, true);
    line.Close();
    isOpen = false;
  }
  stopWriter.Close();
  writeRequest.Close();
  replyReady.Close();
  linkEnabled = 0;
}

int32_t SerialPort::Write(const uint8_t* bytes, int32_t length) {
  if (!isOpen || linkEnabled == 0 || bytes == nullptr || length <= 0 || length > kFrameBufferSize) {
    return 0;
  }
  replyReady.Reset();
  replies.Clear();
  if (!writeQueue.Push(bytes, static_cast<uint32_t>(length))) return 0;
  // A short frame goes out at once on the caller's thread when the line is free (nothing
  // being collected or written), which spares waking the writer for every status poll. Long
  // frames and paced J1708 frames stay with the writer: they may take the line's time.
  if (length <= kInlineWriteMax && bytes[0] != kJ1708Transmit && eventThreadOf != this) {
    std::unique_lock io(ioMutex, std::try_to_lock);
    if (io.owns_lock()) {
      SendWaitingFrame();
      return length;
    }
  }
  writeRequest.Set();
  return length;
}

int32_t SerialPort::ReadReply(uint8_t* buffer, uint32_t capacity) {
  if (!isOpen || replyReady.Wait(kReplyWaitMs) != platform::WaitResult::Signalled) return 0;
  const uint32_t size = replies.FrontLength();
  if (size == 0) return 0;
  if (size > capacity) {
    // Kept for a later call with room enough, which must not wait for a newer frame.
    replyReady.Set();
    return 0;
  }
  uint8_t frame[kFrameBufferSize];
  replies.Take(frame);
  std::memcpy(buffer, frame, size);
  if (!replies.Empty()) replyReady.Set();  // the next call takes the next one at once
  return static_cast<int32_t>(size);
}

void SerialPort::SetReplyMode(bool on) {
  if (replyMode || !isOpen) {
    replyMode = on;
    return;
  }
  replyMode = on;
  // Whatever was queued or under way before the exchange is dropped, so that the probes'
  // answers and the exchange's reply are not taken for those of older frames.
  writeQueue.Clear();
  PurgeLine(true, true);
  if (!Resync()) {
    uint32_t status = 0;
    if (line.ModemStatus(status)) lastModemStatus = status;
    platform::SleepMs(100);
    PurgeLine(true, true);
    Resync();
  }
}

void SerialPort::Redetect() {
  if (!isOpen) return;
  uint32_t status = 0;
  if (!line.ModemStatus(status)) return;
  lastModemStatus = status;
  if ((status & platform::kModemRlsd) == 0) return;
  PurgeLine(true, true);
  linkEnabled = 1;
  replyMode = false;
  nakStreak = 0;
  channel.OnBytes(kLinkPresent, sizeof kLinkPresent);
  line.ArmEvents();
}

void SerialPort::SetLineSpeed() {
  const uint32_t uart = UartSpeedFor(baudRate);
  if (SpeedCodeFor(baudRate) == 0) {
    // The RTS pulse brings the adapter back to 9600 baud.
    WaitTicks(kRtsStepMs);
    line.SetRts(true);
    WaitTicks(kRtsStepMs);
    line.SetRts(false);
  }
  // RTS on again with the settings.
  line.Configure(uart, true, false);
}

bool SerialPort::Probe() {
  uint8_t frame[5] = {kSpeedMessage, SpeedCodeFor(baudRate), 0, 0x10, 0x03};
  frame[2] = FrameChecksum(frame, 2);
  Write(frame, sizeof frame);
  // Traffic received meanwhile is not the answer: in reply mode nobody else hands it on.
  uint8_t reply[kFrameBufferSize];
  for (int skipped = 0; skipped < kFramesBeforeAnswer; ++skipped) {
    const int32_t n = ReadReply(reply, sizeof reply);
    if (n <= 0) return false;
    if (FrameChannel::IsUnsolicited(reply[0])) {
      if (replyMode) channel.OnBytes(reply, n);
      continue;
    }
    if (replyMode) return true;
    return n == 5 && reply[0] == kRecordAck;
  }
  return false;
}

bool SerialPort::Resync() {
  const uint32_t wanted = baudRate;
  baudRate = kLineBaseSpeed;
  SetLineSpeed();
  platform::SleepMs(30);
  const bool atBase = Probe();
  baudRate = wanted;
  if (!atBase) return false;
  platform::SleepMs(15);
  if (!Probe()) return false;
  SetLineSpeed();
  platform::SleepMs(15);
  return Probe();
}

void SerialPort::WriterThread() {
  for (;;) {
    const int which = platform::Event::WaitAny({&stopWriter, &writeRequest}, platform::kInfinite);
    if (which != 1) break;
    WriteStep();
  }
  PurgeLine(false, true);
}

void SerialPort::WriteStep() {
  std::lock_guard io(ioMutex);
  SendWaitingFrame();
}

void SerialPort::SendWaitingFrame() {
  uint8_t frame[kFrameBufferSize];
  const uint32_t length = writeQueue.Take(frame);
  if (length == 0) return;
  // One frame per turn: the event thread may collect an answer before the next goes out.
  if (!writeQueue.Empty()) writeRequest.Set();

  if (frame[0] == kJ1708Transmit) {
    extraTickDelay = ExtraTickDelayFor(length);
    // Compared as a difference, so that the clock's wrap at 2^32 ms never turns into a wait
    // of weeks.
    const uint32_t next = nextWriteTime.load();
    const int32_t ahead = static_cast<int32_t>(next - platform::TickCount());
    if (next != 0 && ahead > 0) {
      platform::SleepMs(static_cast<uint32_t>(ahead) + 5 * nakStreak.load());
    }
  }

  uint32_t offset = 0;
  while (offset < length) {
    const uint32_t remaining = length - offset;
    uint32_t written = 0;
    const LineIo result = line.Write(frame + offset, remaining, written);
    // About 1 ms per byte on the wire before the next J1708 frame may leave.
    nextWriteTime = platform::TickCount() + remaining - 5;
    if (result == LineIo::kInterrupted) {
      stopWriter.Set();
      return;
    }
    if (result != LineIo::kDone) return;
    offset += written;
  }
}

void SerialPort::EventThread() {
  eventThreadOf = this;
  for (;;) {
    uint32_t events = 0;
    if (HasStagedBytes()) {
      // The next frame has begun in what the last read brought: no need to wait for the line,
      // only to take a carrier change the line has noted meanwhile.
      if (line.WaitEvent(0, events) == LineIo::kInterrupted) break;
      events = (events & platform::kLineEventRlsd) | platform::kLineEventRxChar;
    } else {
      {
        std::lock_guard lock(ioMutex);
        line.ArmEvents();
      }
      if (line.WaitEvent(platform::kInfinite, events) != LineIo::kDone) break;
    }
    std::lock_guard lock(ioMutex);
    if (stopEvents) break;
    if (events & platform::kLineEventRlsd) CheckModem(true);
    if (events & platform::kLineEventRxChar) {
      if (linkEnabled != 0 && ReadFrame()) {
        if (!replyMode) channel.OnBytes(readBuffer, static_cast<int32_t>(bytesReceived));
        StoreReply();
        replyReady.Set();
      }
      // Bytes after the frame stay: they are the start of the next one. A carrier change
      // while the frame was read and handed up is taken before the events are armed afresh.
      uint32_t pending = 0;
      line.WaitEvent(0, pending);
      CheckModem((pending & platform::kLineEventRlsd) != 0);
    }
  }
  PurgeLine(true, false);
}

void SerialPort::StoreReply() {
  // Outside reply mode nobody takes them: only the frame a probe may wait for is kept.
  if (!replyMode) replies.Clear();
  replies.Push(readBuffer, bytesReceived);
}

bool SerialPort::HasStagedBytes() {
  if (purges.load() != purgesSeen) {
    purgesSeen = purges.load();
    stagedStart = stagedEnd = 0;
  }
  return stagedStart != stagedEnd;
}

bool SerialPort::ReadFrame() {
  collector.Reset();
  for (;;) {
    if (!HasStagedBytes()) {
      const bool first = collector.Size() == 0;
      // The first read waits for the frame to begin; a read that continues a frame waits
      // only the inter-character interval, so a frame that stalls ends at once. A batch frame
      // whose own total says that records are still due waits for them up to the frame
      // collection time: a driver or a pseudo-terminal that hands a long frame over in pieces
      // on a busy machine may pause longer than the interval in the middle of one.
      uint32_t wait = replyMode ? kReplyModeReadMs : replyTimeout;
      if (!first) wait = collector.AwaitsAnnouncedBytes() ? replyTimeout : kReadIntervalMs;
      const uint32_t purgesBefore = purges.load();
      uint32_t n = 0;
      const LineIo result = line.ReadAvailable(staged, sizeof staged, wait, n);
      if (result == LineIo::kInterrupted || result == LineIo::kFailed) return false;
      if (result == LineIo::kTimedOut && first) return false;
      // A stall, or a line that hung up, ends the frame.
      if (n == 0) return HandUpNegative();
      if (purges.load() != purgesBefore) {
        // Purged while the read ran: what it brought may be older than the purge.
        purgesSeen = purges.load();
        collector.Reset();
        continue;
      }
      stagedStart = 0;
      stagedEnd = n;
    }
    int32_t used = 0;
    const FrameCollector::Result result = collector.Feed(
        staged + stagedStart, static_cast<int32_t>(stagedEnd - stagedStart), used);
    stagedStart += static_cast<uint32_t>(used);
    if (result == FrameCollector::Result::kOverflow) return HandUpNegative();
    if (result == FrameCollector::Result::kNeedMore) continue;

    bytesReceived = static_cast<uint32_t>(collector.Size());
    std::memcpy(readBuffer, collector.Data(), bytesReceived);
    if (readBuffer[0] != kRecordNegative) {
      // Traffic the adapter sends of its own accord between the negative answers is no
      // answer to the refused frame: it ends neither the run nor the retransmissions.
      if (!FrameChannel::IsUnsolicited(readBuffer[0])) {
        if (nakStreak > 0) --nakStreak;
        nakCount = 0;
      }
      return true;
    }
    ++nakStreak;
    const uint8_t naks = static_cast<uint8_t>(nakCount.load() + 1);
    nakCount = naks;
    if (naks >= kNegativesHandedUp) {
      nakCount = 0;
      return true;
    }
    if (replyMode) return true;
    // The adapter refused the last frame: it goes out again. What follows the negative
    // answer on the line is the adapter's next frame and stays.
    writeQueue.Retransmit();
    PurgeLine(false, true);
    platform::SleepMs(10u * naks);
    writeRequest.Set();
    return false;
  }
}

bool SerialPort::HandUpNegative() {
  PurgeLine(true, true);
  std::memcpy(readBuffer, kNegativeRecord, sizeof kNegativeRecord);
  bytesReceived = sizeof kNegativeRecord;
  return true;
}

void SerialPort::PurgeLine(bool receive, bool transmit) {
  line.Purge(receive, transmit);
  if (receive) purges.fetch_add(1);
}

void SerialPort::CheckModem(bool carrierChanged) {
  uint32_t status = 0;
  const bool known = line.ModemStatus(status);
  if (known && status == lastModemStatus && carrierChanged && !replyMode &&
      (status & platform::kModemRlsd) != 0) {
    // The line noted a change of carrier detect that was over before the port looked: the
    // same flicker as below, only shorter than the time it took to look.
    channel.OnBytes(kLinkInDoubt, sizeof kLinkInDoubt);
  }
  if (known && status != lastModemStatus) {
    const bool carrierDropped = (status & platform::kModemRlsd) == 0 &&
                                (lastModemStatus & platform::kModemRlsd) != 0;
    platform::SleepMs(kModemSettleMs);
    line.ModemStatus(status);
    if (status == lastModemStatus && carrierDropped && !replyMode) {
      // Carrier detect dropped and came back within the settling time: a flicker, or an
      // adapter unplugged and plugged in again at once, which has forgotten its datalinks and
      // filters. Neither is reported as lost; the controller asks the adapter which it was.
      channel.OnBytes(kLinkInDoubt, sizeof kLinkInDoubt);
    }
    if (status != lastModemStatus) {
      PurgeLine(true, true);
      lastModemStatus = status;
      linkEnabled = (status & platform::kModemRlsd) != 0 ? 1 : 0;
      replyMode = false;
      // Frames queued for an adapter that went away are not sent to the one that comes back.
      if (linkEnabled == 0) writeQueue.Clear();
      if (linkEnabled != 0) {
        channel.OnBytes(kLinkPresent, sizeof kLinkPresent);
      } else {
        channel.OnBytes(kLinkLost, sizeof kLinkLost);
      }
    }
  }
  line.ArmEvents();
}

}  // namespace zel
