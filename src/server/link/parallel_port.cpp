/*
 * Drives an adapter on a parallel port through a platform driver. Open picks the driver path by
 * operating-system family, checks the device ID, then starts an I/O thread and a monitor thread.
 * Write only queues a frame and signals writeRequest_. The I/O thread takes one frame per turn,
 * writes it with WriteStep, reads the answer with ReadStep, and hands it to the sink or, in reply
 * mode, to the reply queue for ReadReply. A failed write or read sets linkTrouble_; the monitor
 * thread then reports the link lost and waits for the device ID to read back before reporting it
 * present.
 */
#include "server/link/parallel_port.h"

#include <cstring>

#include "common/frame_checksum.h"
#include "platform/clock.h"
#include "server/link/record_types.h"

namespace zel {
namespace {

// Driver control codes (device type, function, METHOD_NEITHER or METHOD_BUFFERED,
// FILE_ANY_ACCESS).
constexpr uint32_t kControlInit9x = 0x220007;
constexpr uint32_t kControlClose = 0x22000B;
constexpr uint32_t kControlRead9x = 0x22000F;
constexpr uint32_t kControlWrite9x = 0x220013;
constexpr uint32_t kControlDeviceId9x = 0x22001B;
constexpr uint32_t kControlDeviceIdNt = 0xB5F72000;

constexpr const char* kVxdName = "\\\\.\\RUZUVE.VXD";
constexpr uint32_t kDeviceIdSize = 255;
constexpr size_t kManufacturerLength = 19;
constexpr const char* kManufacturers[] = {"MANUFACTURER:ZELCOM", "MANUFACTURER:ZELOEM"};

constexpr int kWriteAttempts = 4;
constexpr int kReadAttempts = 4;
constexpr uint32_t kReadRetryMs = 20;
constexpr uint32_t kDownloadPauseMs = 15;
constexpr uint32_t kThreadJoinMs = 10000;
constexpr uint8_t kNegativesBeforeReset = 6;
constexpr uint8_t kDownloadCommand = 0x0F;
constexpr uint32_t kUnpacedFrames = 100;

constexpr uint8_t kLinkLost[] = {0x0B, 0x00, 0xF5, 0x10, 0x03};
constexpr uint8_t kLinkPresent[] = {0x0B, 0x02, 0xF3, 0x10, 0x03};
constexpr uint8_t kStatusRequest[] = {0x02, 0xFE, 0x10, 0x03};

// Longer previous answers get longer pauses on top of kPostWriteDelayMs: a previous answer of 250
// bytes falls in the third band and gives 3 + 6 = 9 ms, one of 400 bytes gives 20 ms.
uint32_t PauseBeforeRead(uint32_t previousAnswer) {
  constexpr uint32_t base = ParallelPort::kPostWriteDelayMs;
  if (previousAnswer <= 120) return base;
  if (previousAnswer <= 210) return base + 2;
  if (previousAnswer <= 290) return base + 6;
  if (previousAnswer <= 340) return base + 11;
  return base + 17;
}

// Answers -1 for anything else, which the constructor uses to skip the character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Delegates with the running system's version, so all name parsing sits in the other constructor.
ParallelPort::ParallelPort(RawFrameSink& sink, AdapterLinkState& state, const char* portName)
    : ParallelPort(sink, state, portName, platform::GetOsVersion()) {}

ParallelPort::ParallelPort(RawFrameSink& sink, AdapterLinkState& state, const char* portName,
                           const platform::OsVersion& version)
    : Port(sink, portName), state_(state), version_(version) {
  // "LPT1,0x278" leaves name_ at "LPT1" and gives ioBase_ 0x278; "0x2g78" gives the same, as g is
  // skipped. Digits accumulate in 16 bits, so only the last four count. A parameter not starting
  // with 0x leaves ioBase_ at 0, which Open on Windows 9x refuses; with no parameter it stays
  // 0x378.
  if (const char* parameter = SplitName()) {
    ioBase_ = 0;
    if (parameter[0] == '0' && (parameter[1] == 'x' || parameter[1] == 'X')) {
      for (const char* p = parameter + 2; *p != '\0'; ++p) {
        const int digit = HexDigit(*p);
        if (digit >= 0) ioBase_ = static_cast<uint16_t>(ioBase_ * 16 + digit);
      }
    }
  }
  // ReadStep takes a set resetSent to mean the next answer replies to a status request.
  state_.resetSent = false;
}

ParallelPort::~ParallelPort() {
  if (isOpen_) Close();
}

int16_t ParallelPort::Open() {
  if (isOpen_) return PortStatus::kInUse;
  if (!nameFits_) return PortStatus::kNotFound;
  onWin9x_ = version_.IsWin9xFamily();
  onNt4_ = !onWin9x_ && version_.major < 5;
  onNt5_ = !onWin9x_ && version_.major >= 5;

  if (!onWin9x_) {
    static constexpr const char* kDrivers[] = {"\\\\.\\ZEL1", "\\\\.\\ZEL2", "\\\\.\\ZEL3",
                                               "\\\\.\\ZEL4"};
    static constexpr const char* kLpts[] = {"LPT1", "LPT2", "LPT3", "LPT4"};
    // On the NT family "LPTn" becomes the matching driver device in nameBuffer_; any other name is
    // opened as given.
    for (int i = 0; i < 4; ++i) {
      if (std::strcmp(name_, kLpts[i]) == 0) {
        std::strcpy(nameBuffer_, kDrivers[i]);
        name_ = nameBuffer_;
      }
    }
    if (!driver_.Open(name_)) return PortStatus::kNotFound;
  } else {
    if (ioBase_ == 0) return PortStatus::kNotFound;
    if (!driver_.Open(kVxdName)) return PortStatus::kNotFound;
    // ioBase_ goes little-endian into bytes 4 and 5: 0x378 gives 0x78 then 0x03, the other bytes
    // stay zero.
    uint8_t init[8] = {};
    init[4] = static_cast<uint8_t>(ioBase_);
    init[5] = static_cast<uint8_t>(ioBase_ >> 8);
    uint32_t returned = 0;
    // An init that succeeds but returns no bytes also counts as failed.
    if (!driver_.Control(kControlInit9x, init, sizeof init, nullptr, 0, returned) ||
        returned == 0) {
      driver_.Close();
      return PortStatus::kNotFound;
    }
  }
  // Both paths end in this check, so a driver that opens with no adapter behind it gives
  // kNoAdapter.
  if (!DeviceIdCheck()) {
    driver_.Close();
    return PortStatus::kNoAdapter;
  }

  // The events exist before the threads start, since both threads wait on them from their first
  // turn.
  isOpen_ = true;
  linkEnabled_ = 1;
  writeRequest_ = platform::Event::CreateLocal();
  stopIo_ = platform::Event::CreateLocal();
  queues_.Open();
  linkTrouble_ = platform::Event::CreateLocal();
  stopMonitor_ = platform::Event::CreateLocal();
  ioThread_.Start([this] { IoThread(); }, platform::ThreadPriority::kHighest);
  monitorThread_.Start([this] { MonitorThread(); }, platform::ThreadPriority::kHighest);
  return PortStatus::kOpen;
}

void ParallelPort::Close() {
  if (isOpen_) {
    uint32_t returned = 0;
    if (!onNt4_) driver_.Control(kControlClose, nullptr, 0, nullptr, 0, returned);
    // Threads cannot be terminated safely; each ends within its longest pause once asked.
    stopIo_.Set();
    // A timed-out join is followed by an unbounded one, so the driver closes only after both
    // threads have ended.
    if (!ioThread_.Join(kThreadJoinMs)) ioThread_.Join(platform::kInfinite);
    stopMonitor_.Set();
    if (!monitorThread_.Join(kThreadJoinMs)) monitorThread_.Join(platform::kInfinite);
    driver_.Close();
    isOpen_ = false;
  }
  // These run outside the isOpen_ test, so Close on a port that never opened still clears the
  // events and linkEnabled_.
  writeRequest_.Close();
  stopIo_.Close();
  queues_.Close();
  linkTrouble_.Close();
  stopMonitor_.Close();
  linkEnabled_ = 0;
}

int32_t ParallelPort::Write(const uint8_t* bytes, int32_t length) {
  // linkEnabled_ is 0 while the monitor handles a lost adapter, so frames are not queued for it.
  if (!isOpen_ || linkEnabled_ == 0 || bytes == nullptr || length <= 0 ||
      length > kFrameBufferSize) {
    return 0;
  }
  if (!queues_.QueueWrite(bytes, static_cast<uint32_t>(length))) return 0;
  // Once set, downloadPacing_ stays set; every later read waits kDownloadPauseMs instead of the
  // answer-size pause.
  if (bytes[0] == kDownloadCommand) downloadPacing_ = true;
  writeRequest_.Set();
  return length;
}

int32_t ParallelPort::ReadReply(uint8_t* buffer, uint32_t capacity) {
  if (!isOpen_) return 0;
  // May block the caller for up to kReplyWaitMs.
  const int32_t size = queues_.TakeReply(buffer, capacity);
  // The answer taken was the last one read: the next read pauses as after a short one.
  if (size > 0) bytesReceived_ = 0;
  return size;
}

void ParallelPort::SetReplyMode(bool on) {
  // Frames queued before an exchange begins would have their answers taken for its reply.
  if (on && !replyMode_) queues_.Writes().Clear();
  replyMode_ = on;
}

void ParallelPort::Redetect() {
  // Unlike the monitor's recovery, this leaves the write queue as it is.
  if (!isOpen_ || !DeviceIdCheck()) return;
  linkEnabled_ = 1;
  replyMode_ = false;
  sink_.OnBytes(kLinkPresent, sizeof kLinkPresent);
}

bool ParallelPort::DeviceIdCheck() {
  char id[kDeviceIdSize] = {};
  uint32_t returned = 0;
  driver_.Control(onWin9x_ ? kControlDeviceId9x : kControlDeviceIdNt, nullptr, 0, id, sizeof id,
                  returned);
  // Only whether the driver returned any bytes counts, not the call's own result.
  if (returned == 0) return false;
  for (const char* manufacturer : kManufacturers) {
    // 19 is the length of each manufacturer string, so only the prefix is compared.
    if (std::memcmp(id, manufacturer, kManufacturerLength) == 0) return true;
  }
  return false;
}

void ParallelPort::IoThread() {
  for (;;) {
    const int which = platform::Event::WaitAny({&stopIo_, &writeRequest_}, platform::kInfinite);
    // Index 0 is stop; any result other than 1 ends the thread.
    if (which != 1) break;
    uint8_t frame[kFrameBufferSize];
    const uint32_t length = queues_.Writes().Take(frame);
    if (length == 0) continue;
    bool written = false;
    // A retransmission scheduled inside ReadStep counts as answered, so it does not raise link
    // trouble.
    for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
      written = WriteStep(frame, length);
    }
    bool answered = false;
    if (written) {
      for (int attempt = 0; attempt < kReadAttempts && !answered; ++attempt) {
        answered = ReadStep();
        if (!answered) platform::SleepMs(kReadRetryMs);
      }
    }
    if (written && answered) {
      if (!replyMode_) {
        if (bytesReceived_ != 0) sink_.OnBytes(readBuffer_, static_cast<int32_t>(bytesReceived_));
      } else {
        // One answer for each frame written: the latest replaces one not yet taken.
        queues_.PostReply(readBuffer_, bytesReceived_, false);
      }
    } else {
      // Only after every attempt failed does recovery pass to the monitor thread.
      linkTrouble_.Set();
    }
    // The next queued frame on the next turn (a retransmission has queued its own).
    if (!queues_.Writes().Empty()) writeRequest_.Set();
  }
}

bool ParallelPort::WriteStep(const uint8_t* frame, uint32_t length) {
  platform::SleepMs(kPreWriteDelayMs);
  const uint32_t c = state_.writeCount++;
  // writeCount counts every frame; once more than 100 were written, J1708 transmit frames wait
  // until nextWriteTime.
  if (c > kUnpacedFrames && length > 0 && frame[0] == kMsgJ1708Transmit) {
    state_.extraTickDelay = ExtraTickDelayFor(length);
    // A difference, so that the clock's wrap at 2^32 ms never becomes a wait of weeks.
    const uint32_t next = state_.nextWriteTime.load();
    const int32_t ahead = static_cast<int32_t>(next - platform::TickCount());
    // nextWriteTime 0 means no time is known; a time already passed gives a negative difference
    // and no wait.
    if (next != 0 && ahead > 0) platform::SleepMs(static_cast<uint32_t>(ahead));
  }
  uint32_t written = 0;
  if (!onWin9x_) {
    if (!driver_.Write(frame, length, written)) return false;
  } else {
    // Here the written count alone decides success.
    driver_.Control(kControlWrite9x, frame, length, nullptr, 0, written);
  }
  if (written == length) {
    // A 20-byte frame written at tick 1000 lets the next paced frame go at 1015.
    state_.nextWriteTime = platform::TickCount() + length - 5;
    return true;
  }
  // After a short write the next paced frame may go at once; the device ID is read again, its
  // result unused here.
  state_.nextWriteTime = platform::TickCount();
  platform::SleepMs(10);
  DeviceIdCheck();
  return false;
}

bool ParallelPort::ReadStep() {
  platform::SleepMs(downloadPacing_ ? kDownloadPauseMs : PauseBeforeRead(bytesReceived_));
  // Cleared before reading, so a failed read leaves no old answer size for IoThread.
  bytesReceived_ = 0;
  uint32_t n = 0;
  if (!onWin9x_) {
    // A read that brings no bytes is no answer, as on the Windows 9x driver; it must not be
    // taken for the previous answer read again.
    if (!driver_.Read(readBuffer_, kFrameBufferSize, n) || n == 0) return false;
  } else {
    driver_.Control(kControlRead9x, nullptr, 0, readBuffer_, kFrameBufferSize, n);
    if (n == 0) return false;
  }
  bytesReceived_ = n;

  if (readBuffer_[0] == kRecordNegative) {
    const uint8_t naks = static_cast<uint8_t>(state_.nakCount.load() + 1);
    state_.nakCount = naks;
    // The first five negative answers queue the last frame again and wait 50 ms times the count
    // (50 to 250 ms); nothing is delivered, and IoThread writes the retransmission on its next
    // turn.
    if (naks < kNegativesBeforeReset) {
      queues_.Writes().Retransmit();
      bytesReceived_ = 0;
      platform::SleepMs(50u * naks);
      writeRequest_.Set();
      return true;
    }
    // On the sixth, one status request goes ahead of every queued frame and the count restarts at
    // 0.
    if (!state_.resetSent) {
      state_.resetSent = true;
      queues_.Writes().PushFront(kStatusRequest, sizeof kStatusRequest);
      writeRequest_.Set();
      bytesReceived_ = 0;
    }
    state_.nakCount = 0;
  } else if (state_.resetSent) {
    // The answer to the status request: with no link open the adapter was reset.
    readBuffer_[0] = 0x03;
    // A second byte of 0: the sink sees lost, then present 22 ms later, with the link disabled in
    // between, and the answer itself is dropped.
    if (n >= 2 && readBuffer_[1] == 0) {
      linkEnabled_ = 0;
      sink_.OnBytes(kLinkLost, sizeof kLinkLost);
      platform::SleepMs(22);
      linkEnabled_ = 1;
      sink_.OnBytes(kLinkPresent, sizeof kLinkPresent);
      bytesReceived_ = 0;
      state_.resetSent = false;
      return true;
    }
    state_.resetSent = false;
  } else {
    state_.nakCount = 0;
  }

  const uint32_t received = bytesReceived_;
  // An answer ending in 10 03 is complete and passed on unchanged.
  if (received >= 2 && readBuffer_[received - 2] == 0x10 && readBuffer_[received - 1] == 0x03) {
    return true;
  }
  platform::SleepMs(10);
  // An adapter that no longer identifies makes the read fail, leading to link trouble after the
  // retries.
  if (!DeviceIdCheck()) return false;
  // Otherwise the answer becomes a five-byte negative frame holding its first byte: one starting
  // 41 gives 0E 41, checksum, 10 03.
  const uint8_t first = readBuffer_[0];
  readBuffer_[0] = kRecordNegative;
  readBuffer_[1] = first;
  readBuffer_[2] = FrameChecksum(readBuffer_, 2);
  readBuffer_[3] = 0x10;
  readBuffer_[4] = 0x03;
  bytesReceived_ = 5;
  return true;
}

void ParallelPort::MonitorThread() {
  for (;;) {
    const int which = platform::Event::WaitAny({&stopMonitor_, &linkTrouble_}, platform::kInfinite);
    if (which != 1) break;
    replyMode_ = false;
    // With the link disabled, Write refuses frames during recovery.
    linkEnabled_ = 0;
    queues_.Writes().Clear();  // nothing queued for the lost adapter goes to the one that returns
    sink_.OnBytes(kLinkLost, sizeof kLinkLost);
    int identified = 0;
    // The device ID must read back twice, 50 ms apart; any failure restarts the count and polls
    // every 50 ms, ending the thread when stop is signalled.
    while (identified < 2) {
      if (DeviceIdCheck()) {
        if (++identified < 2) platform::SleepMs(50);
      } else {
        identified = 0;
        if (stopMonitor_.Wait(50) == platform::WaitResult::kSignalled) return;
      }
    }
    // Reply mode is cleared again in case it was set during the wait.
    replyMode_ = false;
    linkEnabled_ = 1;
    sink_.OnBytes(kLinkPresent, sizeof kLinkPresent);
  }
}

}  // namespace zel
