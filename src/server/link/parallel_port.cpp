#include "server/link/parallel_port.h"

#include <cstring>

#include "common/frame_checksum.h"
#include "platform/clock.h"
#include "server/link/extra_tick_delay.h"
#include "server/link/frame_channel.h"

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
constexpr uint8_t kJ1708Transmit = 0x30;
constexpr uint8_t kDownloadCommand = 0x0F;
constexpr uint32_t kUnpacedFrames = 100;

constexpr uint8_t kLinkLost[] = {0x0B, 0x00, 0xF5, 0x10, 0x03};
constexpr uint8_t kLinkPresent[] = {0x0B, 0x02, 0xF3, 0x10, 0x03};
constexpr uint8_t kStatusRequest[] = {0x02, 0xFE, 0x10, 0x03};

// Process-wide, as the adapter link is: consecutive negative answers; the status request
// after six of them is under way; frames written; the time before which the next J1708
// frame waits.
std::atomic<uint8_t> nakCount{0};
std::atomic<bool> resetSent{false};
std::atomic<uint32_t> writeCount{0};
std::atomic<uint32_t> nextWriteTime{0};

uint32_t PauseBeforeRead(uint32_t previousAnswer) {
  constexpr uint32_t base = ParallelPort::kPostWriteDelayMs;
  if (previousAnswer <= 120) return base;
  if (previousAnswer <= 210) return base + 2;
  if (previousAnswer <= 290) return base + 6;
  if (previousAnswer <= 340) return base + 11;
  return base + 17;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint32_t ParallelPort::FramesWritten() { return writeCount.load(); }

ParallelPort::ParallelPort(FrameChannel& channel, const char* portName)
    : ParallelPort(channel, portName, platform::GetOsVersion()) {}

ParallelPort::ParallelPort(FrameChannel& channel, const char* portName,
                           const platform::OsVersion& version)
    : Port(channel, portName), version(version) {
  if (const char* parameter = SplitName()) {
    ioBase = 0;
    if (parameter[0] == '0' && (parameter[1] == 'x' || parameter[1] == 'X')) {
      for (const char* p = parameter + 2; *p != '\0'; ++p) {
        const int digit = HexDigit(*p);
        if (digit >= 0) ioBase = static_cast<uint16_t>(ioBase * 16 + digit);
      }
    }
  }
  resetSent = false;
}

ParallelPort::~ParallelPort() {
  if (isOpen) Close();
}

int16_t ParallelPort::Open() {
  if (isOpen) return PortStatus::kInUse;
  if (!nameFits) return PortStatus::kNotFound;
  onWin9x = version.IsWin9xFamily();
  onNt4 = !onWin9x && version.major < 5;
  onNt5 = !onWin9x && version.major >= 5;

  if (!onWin9x) {
    static constexpr const char* kDrivers[] = {"\\\\.\\ZEL1", "\\\\.\\ZEL2", "\\\\.\\ZEL3",
                                               "\\\\.\\ZEL4"};
    static constexpr const char* kLpts[] = {"LPT1", "LPT2", "LPT3", "LPT4"};
    for (int i = 0; i < 4; ++i) {
      if (std::strcmp(name, kLpts[i]) == 0) {
        std::strcpy(nameBuffer, kDrivers[i]);
        name = nameBuffer;
      }
    }
    if (!driver.Open(name)) return PortStatus::kNotFound;
  } else {
    if (ioBase == 0) return PortStatus::kNotFound;
    if (!driver.Open(kVxdName)) return PortStatus::kNotFound;
    uint8_t init[8] = {};
    init[4] = static_cast<uint8_t>(ioBase);
    init[5] = static_cast<uint8_t>(ioBase >> 8);
    uint32_t returned = 0;
    if (!driver.Control(kControlInit9x, init, sizeof init, nullptr, 0, returned) || returned == 0) {
      driver.Close();
      return PortStatus::kNotFound;
    }
  }
  if (!DeviceIdCheck()) {
    driver.Close();
    return PortStatus::kNoAdapter;
  }

  isOpen = true;
  linkEnabled = 1;
  writeRequest = platform::Event::CreateLocal();
  stopIo = platform::Event::CreateLocal();
  replyReady = platform::Event::CreateLocal();
  linkTrouble = platform::Event::CreateLocal();
  stopMonitor = platform::Event::CreateLocal();
  ioThread.Start([this] { IoThread(); }, platform::ThreadPriority::Highest);
  monitorThread.Start([this] { MonitorThread(); }, platform::ThreadPriority::Highest);
  return PortStatus::kOpen;
}

void ParallelPort::Close() {
  if (isOpen) {
    uint32_t returned = 0;
    if (!onNt4) driver.Control(kControlClose, nullptr, 0, nullptr, 0, returned);
    // Threads cannot be terminated safely; each ends within its longest pause once asked.
    stopIo.Set();
    if (!ioThread.Join(kThreadJoinMs)) ioThread.Join(platform::kInfinite);
    stopMonitor.Set();
    if (!monitorThread.Join(kThreadJoinMs)) monitorThread.Join(platform::kInfinite);
    driver.Close();
    isOpen = false;
  }
  writeRequest.Close();
  stopIo.Close();
  replyReady.Close();
  linkTrouble.Close();
  stopMonitor.Close();
  linkEnabled = 0;
}

int32_t ParallelPort::Write(const uint8_t* bytes, int32_t length) {
  if (!isOpen || linkEnabled == 0 || bytes == nullptr || length <= 0 || length > kFrameBufferSize) {
    return 0;
  }
  replyReady.Reset();
  if (!writeQueue.Push(bytes, static_cast<uint32_t>(length))) return 0;
  if (bytes[0] == kDownloadCommand) downloadPacing = true;
  writeRequest.Set();
  return length;
}

int32_t ParallelPort::ReadReply(uint8_t* buffer, uint32_t capacity) {
  if (!isOpen || replyReady.Wait(1000) != platform::WaitResult::Signalled) return 0;
  std::lock_guard lock(replyLock);
  if (replySize > capacity) {
    replyReady.Set();  // kept for a later call with room enough
    return 0;
  }
  std::memcpy(buffer, replyBuffer, replySize);
  const int32_t size = static_cast<int32_t>(replySize);
  replySize = 0;
  bytesReceived = 0;
  return size;
}

void ParallelPort::SetReplyMode(bool on) {
  // Frames queued before an exchange begins would have their answers taken for its reply.
  if (on && !replyMode) writeQueue.Clear();
  replyMode = on;
}

void ParallelPort::Redetect() {
  if (!isOpen || !DeviceIdCheck()) return;
  linkEnabled = 1;
  replyMode = false;
  channel.OnBytes(kLinkPresent, sizeof kLinkPresent);
}

bool ParallelPort::DeviceIdCheck() {
  char id[kDeviceIdSize] = {};
  uint32_t returned = 0;
  driver.Control(onWin9x ? kControlDeviceId9x : kControlDeviceIdNt, nullptr, 0, id, sizeof id,
                 returned);
  if (returned == 0) return false;
  for (const char* manufacturer : kManufacturers) {
    if (std::memcmp(id, manufacturer, kManufacturerLength) == 0) return true;
  }
  return false;
}

void ParallelPort::IoThread() {
  for (;;) {
    const int which = platform::Event::WaitAny({&stopIo, &writeRequest}, platform::kInfinite);
    if (which != 1) break;
    uint8_t frame[kFrameBufferSize];
    const uint32_t length = writeQueue.Take(frame);
    if (length == 0) continue;
    bool written = false;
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
      if (!replyMode) {
        if (bytesReceived != 0) channel.OnBytes(readBuffer, static_cast<int32_t>(bytesReceived));
      } else {
        StoreReply();
        replyReady.Set();
      }
    } else {
      linkTrouble.Set();
    }
    // The next queued frame on the next turn (a retransmission has queued its own).
    if (!writeQueue.Empty()) writeRequest.Set();
  }
}

void ParallelPort::StoreReply() {
  std::lock_guard lock(replyLock);
  replySize = bytesReceived;
  std::memcpy(replyBuffer, readBuffer, replySize);
}

bool ParallelPort::WriteStep(const uint8_t* frame, uint32_t length) {
  platform::SleepMs(kPreWriteDelayMs);
  const uint32_t c = writeCount++;
  if (c > kUnpacedFrames && length > 0 && frame[0] == kJ1708Transmit) {
    extraTickDelay = ExtraTickDelayFor(length);
    // A difference, so that the clock's wrap at 2^32 ms never becomes a wait of weeks.
    const uint32_t next = nextWriteTime.load();
    const int32_t ahead = static_cast<int32_t>(next - platform::TickCount());
    if (next != 0 && ahead > 0) platform::SleepMs(static_cast<uint32_t>(ahead));
  }
  uint32_t written = 0;
  if (!onWin9x) {
    if (!driver.Write(frame, length, written)) return false;
  } else {
    driver.Control(kControlWrite9x, frame, length, nullptr, 0, written);
  }
  if (written == length) {
    nextWriteTime = platform::TickCount() + length - 5;
    return true;
  }
  nextWriteTime = platform::TickCount();
  platform::SleepMs(10);
  DeviceIdCheck();
  return false;
}

bool ParallelPort::ReadStep() {
  platform::SleepMs(downloadPacing ? kDownloadPauseMs : PauseBeforeRead(bytesReceived));
  bytesReceived = 0;
  uint32_t n = 0;
  if (!onWin9x) {
    // A read that brings no bytes is no answer, as on the Windows 9x driver; it must not be
    // taken for the previous answer read again.
    if (!driver.Read(readBuffer, kFrameBufferSize, n) || n == 0) return false;
  } else {
    driver.Control(kControlRead9x, nullptr, 0, readBuffer, kFrameBufferSize, n);
    if (n == 0) return false;
  }
  bytesReceived = n;

  if (readBuffer[0] == kRecordNegative) {
    const uint8_t naks = static_cast<uint8_t>(nakCount.load() + 1);
    nakCount = naks;
    if (naks < kNegativesBeforeReset) {
      writeQueue.Retransmit();
      bytesReceived = 0;
      platform::SleepMs(50u * naks);
      writeRequest.Set();
      return true;
    }
    if (!resetSent) {
      resetSent = true;
      writeQueue.PushFront(kStatusRequest, sizeof kStatusRequest);
      writeRequest.Set();
      bytesReceived = 0;
    }
    nakCount = 0;
  } else if (resetSent) {
    // The answer to the status request: with no link open the adapter was reset.
    readBuffer[0] = 0x03;
    if (n >= 2 && readBuffer[1] == 0) {
      linkEnabled = 0;
      channel.OnBytes(kLinkLost, sizeof kLinkLost);
      platform::SleepMs(22);
      linkEnabled = 1;
      channel.OnBytes(kLinkPresent, sizeof kLinkPresent);
      bytesReceived = 0;
      resetSent = false;
      return true;
    }
    resetSent = false;
  } else {
    nakCount = 0;
  }

  const uint32_t received = bytesReceived;
  if (received >= 2 && readBuffer[received - 2] == 0x10 && readBuffer[received - 1] == 0x03) {
    return true;
  }
  platform::SleepMs(10);
  if (!DeviceIdCheck()) return false;
  const uint8_t first = readBuffer[0];
  readBuffer[0] = kRecordNegative;
  readBuffer[1] = first;
  readBuffer[2] = FrameChecksum(readBuffer, 2);
  readBuffer[3] = 0x10;
  readBuffer[4] = 0x03;
  bytesReceived = 5;
  return true;
}

void ParallelPort::MonitorThread() {
  for (;;) {
    const int which = platform::Event::WaitAny({&stopMonitor, &linkTrouble}, platform::kInfinite);
    if (which != 1) break;
    replyMode = false;
    linkEnabled = 0;
    writeQueue.Clear();  // nothing queued for the lost adapter goes to the one that returns
    channel.OnBytes(kLinkLost, sizeof kLinkLost);
    int identified = 0;
    while (identified < 2) {
      if (DeviceIdCheck()) {
        if (++identified < 2) platform::SleepMs(50);
      } else {
        identified = 0;
        if (stopMonitor.Wait(50) == platform::WaitResult::Signalled) return;
      }
    }
    replyMode = false;
    linkEnabled = 1;
    channel.OnBytes(kLinkPresent, sizeof kLinkPresent);
  }
}

}  // namespace zel
