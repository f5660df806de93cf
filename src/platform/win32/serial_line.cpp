// Serial lines on Windows: the communications API on a handle opened for overlapped I/O.
//
// Every wait is a WaitForMultipleObjects on the operation's event and the line's interrupt
// event, so that Interrupt ends it at once. A read waits up to a total time for its first
// byte and then goes on until the line is quiet for the read interval (ReadIntervalTimeout
// with ReadTotalTimeoutConstant): the time-out mode that behaves alike on Windows and under
// Wine (Wine 8 never completes the "return at once" and "return on the first byte" modes on
// an empty line). A read that times out without bytes completes under Wine with ERROR_TIMEOUT,
// where Windows reports success with 0 bytes: both mean "no bytes".

#include "platform/serial_line.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "platform/port_names.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

using win32::UniqueHandle;

constexpr uint32_t kInfiniteMs = 0xFFFFFFFFu;
constexpr DWORD kEventMask = EV_RXCHAR | EV_RLSD;
constexpr DWORD kQueueSize = 8192;

struct Line {
  UniqueHandle file;
  UniqueHandle interrupt;  // manual-reset; set by Interrupt
  UniqueHandle readDone;   // manual-reset events of the overlapped operations
  UniqueHandle writeDone;
  UniqueHandle eventDone;
  std::atomic<bool> interrupted{false};
  std::atomic<uint32_t> readIntervalMs{2};
  DWORD intervalSet = MAXDWORD;  // the read time-outs last set; Read's thread only
  DWORD totalSet = MAXDWORD;

  std::mutex eventMutex;  // guards what follows
  OVERLAPPED eventOverlapped{};
  DWORD eventMask = 0;
  bool eventPending = false;  // a WaitCommEvent is outstanding (it survives a time-out)
  uint32_t armCount = 0;      // ArmEvents calls, to tell a wait ended by re-arming
  DWORD knownModem = 0;       // modem lines as ModemStatus last answered them (or ArmEvents saw)
  bool knownModemValid = false;
};

Line* L(void* impl) { return static_cast<Line*>(impl); }

SerialOpenResult FromOpenError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      return SerialOpenResult::kNotFound;
    case ERROR_ACCESS_DENIED:  // what opening a COM port that another process has open answers
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialOpenResult::kInUse;
    default:
      return SerialOpenResult::kFailed;
  }
}

// Sets the time-outs of one read: up to `totalMs` (0: no limit) for the first byte, then until
// no byte came for the read interval. No write time-out.
bool SetReadTimeouts(Line& line, DWORD intervalMs, DWORD totalMs) {
  if (intervalMs == line.intervalSet && totalMs == line.totalSet) return true;
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = intervalMs;
  t.ReadTotalTimeoutConstant = totalMs;
  if (!SetCommTimeouts(line.file.Get(), &t)) return false;
  line.intervalSet = intervalMs;
  line.totalSet = totalMs;
  return true;
}

// Waits for an overlapped operation or the interrupt. True when the operation completed;
// false after an interrupt, which cancels the operation and waits until it has ended.
bool AwaitOverlapped(Line& line, OVERLAPPED& ov, DWORD timeoutMs, bool* timedOut = nullptr) {
  HANDLE handles[2] = {ov.hEvent, line.interrupt.Get()};
  DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
  if (r == WAIT_OBJECT_0) return true;
  if (timedOut != nullptr && r == WAIT_TIMEOUT) {
    *timedOut = true;
    return false;
  }
  CancelIoEx(line.file.Get(), &ov);
  DWORD ignored = 0;
  GetOverlappedResult(line.file.Get(), &ov, &ignored, TRUE);
  return false;
}

// One read: bytes that are there or arrive within `waitMs` (kInfiniteMs: no limit), and those
// that follow them without a pause of the read interval. -1 failed, -2 interrupted.
int64_t ReadOnce(Line& line, uint8_t* buffer, uint32_t capacity, uint32_t waitMs) {
  if (waitMs == 0) {
    // Only what is there already: no read at all when nothing is.
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(line.file.Get(), &errors, &stat)) return -1;
    if (stat.cbInQue == 0) return 0;
    waitMs = 1;
  }
  const DWORD interval = std::max<uint32_t>(line.readIntervalMs.load(), 1);
  if (!SetReadTimeouts(line, interval, waitMs == kInfiniteMs ? 0 : waitMs)) return -1;
  OVERLAPPED ov{};
  ov.hEvent = line.readDone.Get();
  ResetEvent(ov.hEvent);
  DWORD n = 0;
  if (ReadFile(line.file.Get(), buffer, capacity, &n, &ov)) return n;
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    if (!AwaitOverlapped(line, ov, INFINITE)) return -2;
    if (GetOverlappedResult(line.file.Get(), &ov, &n, FALSE)) return n;
    error = GetLastError();
  }
  return error == ERROR_TIMEOUT ? 0 : -1;
}

}  // namespace

SerialLine::~SerialLine() { Close(); }

SerialOpenResult SerialLine::Open(const char* portName) {
  if (impl_ != nullptr) return SerialOpenResult::kInUse;
  const std::string path = ResolvePortPath(portName);
  if (path.empty()) return SerialOpenResult::kNotFound;
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!file.Valid()) return FromOpenError(GetLastError());
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(file.Get(), &dcb)) return SerialOpenResult::kFailed;  // not a serial device
  auto* line = new (std::nothrow) Line;
  if (line == nullptr) return SerialOpenResult::kFailed;
  line->file = std::move(file);
  line->interrupt.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  line->readDone.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  line->writeDone.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  line->eventDone.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!line->interrupt.Valid() || !line->readDone.Valid() || !line->writeDone.Valid() ||
      !line->eventDone.Valid() || !SetupComm(line->file.Get(), kQueueSize, kQueueSize) ||
      !SetReadTimeouts(*line, 2, 0) || !SetCommMask(line->file.Get(), kEventMask)) {
    delete line;
    return SerialOpenResult::kFailed;
  }
  PurgeComm(line->file.Get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
  impl_ = line;
  return SerialOpenResult::kOpened;
}

void SerialLine::Close() {
  Line* line = L(impl_);
  if (line == nullptr) return;
  {
    std::lock_guard lock(line->eventMutex);
    if (line->eventPending) {
      // A comm-event wait left over from a time-out: end it before its structure goes.
      SetCommMask(line->file.Get(), 0);
      CancelIoEx(line->file.Get(), &line->eventOverlapped);
      DWORD ignored = 0;
      GetOverlappedResult(line->file.Get(), &line->eventOverlapped, &ignored, TRUE);
      line->eventPending = false;
    }
  }
  delete line;
  impl_ = nullptr;
}

bool SerialLine::Configure(uint32_t baudRate, bool rtsOn, bool dtrOn) {
  Line* line = L(impl_);
  if (line == nullptr) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(line->file.Get(), &dcb)) return false;
  // A 16550 clocked for 115200 baud can only make 57600 of 56000.
  dcb.BaudRate = baudRate == 56000 ? 57600 : baudRate;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = dtrOn ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fRtsControl = rtsOn ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  return SetCommState(line->file.Get(), &dcb) != 0;
}

bool SerialLine::SetRts(bool on) {
  Line* line = L(impl_);
  return line != nullptr && EscapeCommFunction(line->file.Get(), on ? SETRTS : CLRRTS) != 0;
}

bool SerialLine::ModemStatus(uint32_t& status) {
  Line* line = L(impl_);
  DWORD bits = 0;
  if (line == nullptr || !GetCommModemStatus(line->file.Get(), &bits)) return false;
  {
    std::lock_guard lock(line->eventMutex);
    line->knownModem = bits;
    line->knownModemValid = true;
  }
  // MS_CTS_ON, MS_DSR_ON, MS_RING_ON and MS_RLSD_ON are the kModem* bits.
  status = bits & (kModemCts | kModemDsr | kModemRing | kModemRlsd);
  return true;
}

void SerialLine::SetReadInterval(uint32_t ms) {
  if (Line* line = L(impl_)) line->readIntervalMs.store(ms);
}

void SerialLine::ArmEvents() {
  Line* line = L(impl_);
  if (line == nullptr) return;
  std::lock_guard lock(line->eventMutex);
  ++line->armCount;
  // Setting the mask afresh forgets the events seen so far (and ends a pending wait).
  SetCommMask(line->file.Get(), 0);
  SetCommMask(line->file.Get(), kEventMask);
  if (!line->knownModemValid) {
    line->knownModemValid = GetCommModemStatus(line->file.Get(), &line->knownModem) != 0;
  }
}

LineIo SerialLine::WaitEvent(uint32_t timeoutMs, uint32_t& events) {
  events = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (line->interrupted.load()) return LineIo::kInterrupted;
    uint32_t armCount = 0;
    DWORD seen = 0;
    bool completed = false;
    {
      std::lock_guard lock(line->eventMutex);
      armCount = line->armCount;
      if (!line->eventPending) {
        // What the system's wait would not report: bytes that arrived before it started,
        // and a carrier that changed after the caller last looked at it (the system's wait
        // counts changes only from its own start).
        COMSTAT stat{};
        DWORD errors = 0;
        if (ClearCommError(line->file.Get(), &errors, &stat) && stat.cbInQue > 0)
          events |= kLineEventRxChar;
        DWORD modem = 0;
        if (line->knownModemValid && GetCommModemStatus(line->file.Get(), &modem) &&
            ((modem ^ line->knownModem) & MS_RLSD_ON) != 0) {
          events |= kLineEventRlsd;
        }
        if (events != 0) return LineIo::kDone;
        // A look without waiting starts no system wait: one left outstanding would have to be
        // ended by the next ArmEvents, and a driver that misses that ending loses events.
        if (timeoutMs == 0) return LineIo::kTimedOut;
        line->eventOverlapped = OVERLAPPED{};
        line->eventOverlapped.hEvent = line->eventDone.Get();
        ResetEvent(line->eventDone.Get());
        line->eventMask = 0;
        if (WaitCommEvent(line->file.Get(), &line->eventMask, &line->eventOverlapped)) {
          seen = line->eventMask;
          completed = true;
        } else if (GetLastError() == ERROR_IO_PENDING) {
          line->eventPending = true;
        } else {
          return LineIo::kFailed;
        }
      }
    }
    if (!completed) {
      DWORD waitMs = INFINITE;
      if (timeoutMs != kInfiniteMs) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return LineIo::kTimedOut;
        waitMs = static_cast<DWORD>(deadline - now);
      }
      // The wait stays outstanding across a time-out; only its event is waited for here.
      HANDLE handles[2] = {line->eventDone.Get(), line->interrupt.Get()};
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, waitMs);
      if (r == WAIT_TIMEOUT) return LineIo::kTimedOut;
      if (r != WAIT_OBJECT_0)
        return r == WAIT_OBJECT_0 + 1 ? LineIo::kInterrupted : LineIo::kFailed;
      std::lock_guard lock(line->eventMutex);
      DWORD ignored = 0;
      bool ok = GetOverlappedResult(line->file.Get(), &line->eventOverlapped, &ignored, FALSE);
      line->eventPending = false;
      // A wait ended by ArmEvents (the mask set afresh) is started again; any other failure
      // is the device's.
      if (!ok && line->armCount == armCount) return LineIo::kFailed;
      seen = ok ? line->eventMask : 0;
    }
    if (seen & EV_RXCHAR) events |= kLineEventRxChar;
    if (seen & EV_RLSD) events |= kLineEventRlsd;
    if (events != 0) return LineIo::kDone;
  }
}

LineIo SerialLine::Read(uint8_t* buffer, uint32_t capacity, uint32_t firstByteMs, uint32_t& count) {
  count = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  if (capacity == 0) return LineIo::kDone;
  const ULONGLONG deadline = GetTickCount64() + firstByteMs;
  for (;;) {
    if (line->interrupted.load()) return LineIo::kInterrupted;
    // The first read waits for the first byte; each further one only the read interval (a
    // read ends early when its total time runs out while bytes keep coming).
    uint32_t waitMs = line->readIntervalMs.load();
    if (count == 0) {
      if (firstByteMs == kInfiniteMs) {
        waitMs = kInfiniteMs;
      } else {
        ULONGLONG now = GetTickCount64();
        waitMs = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
      }
    }
    const int64_t n = ReadOnce(*line, buffer + count, capacity - count, waitMs);
    if (n == -2) return LineIo::kInterrupted;
    if (n < 0) return LineIo::kFailed;
    if (n == 0) return count == 0 ? LineIo::kTimedOut : LineIo::kDone;
    count += static_cast<uint32_t>(n);
    if (count == capacity) return LineIo::kDone;
  }
}

LineIo SerialLine::ReadAvailable(uint8_t* buffer, uint32_t capacity, uint32_t firstByteMs,
                                 uint32_t& count) {
  count = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  if (capacity == 0) return LineIo::kDone;
  if (line->interrupted.load()) return LineIo::kInterrupted;
  // A read of no more than the driver holds completes at once; when it holds nothing, a read
  // of one byte waits for the first (both in the time-out mode that Wine completes too).
  COMSTAT stat{};
  DWORD errors = 0;
  if (!ClearCommError(line->file.Get(), &errors, &stat)) return LineIo::kFailed;
  if (stat.cbInQue == 0) {
    const int64_t n = ReadOnce(*line, buffer, 1, firstByteMs == 0 ? 1 : firstByteMs);
    if (n == -2) return LineIo::kInterrupted;
    if (n < 0) return LineIo::kFailed;
    if (n == 0) return LineIo::kTimedOut;
    count = 1;
    if (!ClearCommError(line->file.Get(), &errors, &stat)) return LineIo::kDone;
  }
  const uint32_t rest = std::min<uint32_t>(stat.cbInQue, capacity - count);
  if (rest == 0) return LineIo::kDone;
  const int64_t n = ReadOnce(*line, buffer + count, rest, 1);
  if (n == -2) return LineIo::kInterrupted;
  if (n < 0) return LineIo::kFailed;
  count += static_cast<uint32_t>(n);
  return LineIo::kDone;
}

LineIo SerialLine::Write(const uint8_t* bytes, uint32_t count, uint32_t& written) {
  written = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  while (written < count) {
    if (line->interrupted.load()) return LineIo::kInterrupted;
    OVERLAPPED ov{};
    ov.hEvent = line->writeDone.Get();
    ResetEvent(ov.hEvent);
    DWORD n = 0;
    if (!WriteFile(line->file.Get(), bytes + written, count - written, &n, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return LineIo::kFailed;
      if (!AwaitOverlapped(*line, ov, INFINITE)) return LineIo::kInterrupted;
      if (!GetOverlappedResult(line->file.Get(), &ov, &n, FALSE)) return LineIo::kFailed;
    }
    if (n == 0) return LineIo::kFailed;  // no write time-out is set: nothing moves
    written += n;
  }
  return LineIo::kDone;
}

void SerialLine::Purge(bool receive, bool transmit) {
  Line* line = L(impl_);
  if (line == nullptr) return;
  DWORD flags = (receive ? PURGE_RXCLEAR : 0) | (transmit ? PURGE_TXCLEAR : 0);
  if (flags != 0) PurgeComm(line->file.Get(), flags);
}

void SerialLine::Interrupt() {
  Line* line = L(impl_);
  if (line == nullptr) return;
  line->interrupted.store(true);
  SetEvent(line->interrupt.Get());
}

}  // namespace zel::platform
