// Serial lines on Linux: a termios device, or the virtual null-modem of the simulated
// adapter (a UNIX SOCK_SEQPACKET socket, see virtual_devices.h). Must contain only generic
// Linux code.
//
// Both kinds are driven through non-blocking descriptors and poll(), with an eventfd that
// Interrupt() signals, so that no call can block a thread beyond what its caller asked for.
// The virtual line delivers data and modem lines in one packet stream: packets are taken
// into a fixed receive queue (the driver's queue, 8192 bytes as SetupComm asks; a data packet
// that does not fit stays in the socket until there is room) and modem changes are noted as
// they pass.

#include "platform/serial_line.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/port_names.h"
#include "platform/posix/posix.h"
#include "platform/virtual_devices.h"

namespace zel::platform {
namespace {

using posix::RetryOnEintr;
using posix::UniqueFd;

constexpr uint32_t kInfiniteMs = 0xFFFFFFFFu;
constexpr uint32_t kReceiveQueueSize = 8192;
// How often a tty's modem lines are read while waiting: the kernel offers no wait that can
// be combined with poll(); a carrier change is seen within this time.
constexpr int kModemPollMs = 10;
// How long a virtual line may take to greet a new host.
constexpr int kGreetingMs = 2000;
// A virtual line whose device went away looks for it again this often, waiting this long
// for its greeting.
constexpr uint64_t kReconnectMs = 250;
constexpr int kReconnectGreetingMs = 100;
// A line without modem lines (pseudo-terminal) reads as a cable with the adapter present.
constexpr uint32_t kNoModemLines = kModemCts | kModemDsr | kModemRlsd;

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

enum class Kind : uint8_t { kTty, kVirtual };

SerialOpenResult FromOpenErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return SerialOpenResult::kAccessDenied;
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case ECONNREFUSED:  // a socket file without a simulator behind it
      return SerialOpenResult::kNotFound;
    case EBUSY:
      return SerialOpenResult::kInUse;
    default:
      return SerialOpenResult::kFailed;
  }
}

// Connects to the virtual null-modem at `path` and waits up to `greetingMs` for the device's
// first packet: its modem lines, or word that another host has the line.
SerialOpenResult ConnectVirtual(const std::string& path, int greetingMs, UniqueFd& out,
                                uint32_t& modem) {
  UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return SerialOpenResult::kFailed;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path too long for sun_path is reached through a descriptor of it.
  UniqueFd pathFd;
  std::string target = path;
  if (target.size() >= sizeof address.sun_path) {
    pathFd.Reset(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!pathFd.Valid()) return FromOpenErrno(errno);
    target = "/proc/self/fd/" + std::to_string(pathFd.Get());
  }
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  if (RetryOnEintr([&] {
        return connect(sock.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      }) != 0) {
    return FromOpenErrno(errno);
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(sock.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return SerialOpenResult::kFailed;
  }
  // Another user's simulator: that line is held by someone else, not closed to us.
  if (peer.uid != geteuid()) return SerialOpenResult::kInUse;
  pollfd pfd{sock.Get(), POLLIN, 0};
  if (RetryOnEintr([&] { return poll(&pfd, 1, greetingMs); }) <= 0) {
    return SerialOpenResult::kFailed;
  }
  uint8_t greeting[16];
  const ssize_t n = RetryOnEintr([&] { return recv(sock.Get(), greeting, sizeof greeting, 0); });
  if (n >= 1 && greeting[0] == vdev::kBusy) return SerialOpenResult::kInUse;
  if (n < static_cast<ssize_t>(vdev::kLineModemSize) || greeting[0] != vdev::kLineModem) {
    return SerialOpenResult::kFailed;
  }
  modem = vdev::GetLe32(greeting + 1);
  const int flags = fcntl(sock.Get(), F_GETFL);
  if (flags < 0 || fcntl(sock.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return SerialOpenResult::kFailed;
  }
  out = std::move(sock);
  return SerialOpenResult::kOpened;
}

struct Line {
  Kind kind = Kind::kTty;
  UniqueFd fd;
  UniqueFd wake;  // eventfd, readable once Interrupt was called
  std::atomic<bool> interrupted{false};
  std::atomic<uint32_t> readIntervalMs{2};

  std::mutex mutex;  // guards everything below
  bool hasModemLines = false;
  uint32_t modem = 0;
  uint32_t reportedModem = 0;  // what ModemStatus last answered
  bool rlsdEvent = false;
  bool hungUp = false;
  // Virtual line only.
  std::string path;
  uint64_t nextReconnectAt = 0;
  uint8_t queue[kReceiveQueueSize];
  uint32_t queueHead = 0;
  uint32_t queueCount = 0;
  // The last look at the socket found it empty, and no poll() has found it readable since:
  // a look for events without waiting (WaitEvent with no time) skips the socket then and
  // answers from what the line has taken in, as a driver answers from its queue while bytes
  // are still on the wire. Every wait polls the socket first, so nothing is missed by the
  // next one; ModemStatus, Purge and a read with no time left still look at the socket.
  bool socketDrained = false;
  uint32_t baudRate = 9600;
  bool rts = false;
  bool dtr = false;

  void NoteModem(uint32_t status) {
    if (((status ^ modem) & kModemRlsd) != 0) rlsdEvent = true;
    modem = status;
  }

  void HangUp() {
    hungUp = true;
    NoteModem(0);
  }

  void Enqueue(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && queueCount < kReceiveQueueSize; ++i) {
      queue[(queueHead + queueCount) % kReceiveQueueSize] = bytes[i];
      ++queueCount;
    }
  }

  uint32_t Dequeue(uint8_t* out, uint32_t capacity) {
    uint32_t n = 0;
    while (n < capacity && queueCount > 0) {
      out[n++] = queue[queueHead];
      queueHead = (queueHead + 1) % kReceiveQueueSize;
      --queueCount;
    }
    return n;
  }

  // Virtual line: takes every packet that has arrived; false when one was left in the socket
  // for want of room. Unless `force`, a socket found empty since the last poll() is not asked
  // again. Caller holds the mutex.
  bool Pump(bool force = false) {
    if (kind != Kind::kVirtual || hungUp) return true;
    if (socketDrained && !force) return true;
    uint8_t packet[vdev::kMaxPacket];
    for (;;) {
      if (kReceiveQueueSize - queueCount < vdev::kMaxLineData) {
        // Little room left: a data packet that does not fit waits in the socket until the
        // reader has made room, instead of being cut (the reader no longer drops what follows
        // a frame, so a reader that fell behind for a moment finds several frames here).
        uint8_t type = 0;
        const ssize_t size = RetryOnEintr(
            [&] { return recv(fd.Get(), &type, 1, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC); });
        if (size > 0 && type == vdev::kLineData &&
            static_cast<size_t>(size) - 1 > kReceiveQueueSize - queueCount) {
          return false;
        }
      }
      const ssize_t n = RetryOnEintr(
          [&] { return recv(fd.Get(), packet, sizeof packet, MSG_DONTWAIT | MSG_TRUNC); });
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) HangUp();
        socketDrained = true;
        return true;
      }
      if (n == 0) {
        HangUp();
        return true;
      }
      const size_t size = static_cast<size_t>(n) < sizeof packet ? static_cast<size_t>(n) : 0;
      if (size == 0) continue;  // larger than any message: not from a device of ours
      switch (packet[0]) {
        case vdev::kLineData:
          Enqueue(packet + 1, size - 1);
          break;
        case vdev::kLineModem:
          if (size >= vdev::kLineModemSize) NoteModem(vdev::GetLe32(packet + 1));
          break;
        default:
          break;
      }
    }
  }

  // Tty: notes a change of the modem lines. Caller holds the mutex.
  void PollModem() {
    if (kind != Kind::kTty || !hasModemLines || hungUp) return;
    int bits = 0;
    if (ioctl(fd.Get(), TIOCMGET, &bits) != 0) return;
    uint32_t status = 0;
    if (bits & TIOCM_CTS) status |= kModemCts;
    if (bits & TIOCM_DSR) status |= kModemDsr;
    if (bits & TIOCM_RNG) status |= kModemRing;
    if (bits & TIOCM_CAR) status |= kModemRlsd;
    NoteModem(status);
  }

  // Virtual line whose device hung up: the cable may be plugged in again (a simulator
  // started anew at the same place). Tried now and then; the descriptor keeps its number,
  // so that no other thread's poll() is left on a closed one.
  void TryReconnect() {
    if (kind != Kind::kVirtual || !hungUp) return;
    const uint64_t now = NowMs();
    if (now < nextReconnectAt) return;
    nextReconnectAt = now + kReconnectMs;
    UniqueFd fresh;
    uint32_t status = 0;
    if (ConnectVirtual(path, kReconnectGreetingMs, fresh, status) != SerialOpenResult::kOpened) {
      return;
    }
    if (dup3(fresh.Get(), fd.Get(), O_CLOEXEC) < 0) return;
    hungUp = false;
    socketDrained = false;
    queueHead = queueCount = 0;
    NoteModem(status);
    // The new device learns the line settings in force.
    uint8_t packet[vdev::kLineSettingsSize] = {vdev::kLineSettings};
    vdev::PutLe32(packet + 1, baudRate);
    packet[vdev::kLineSettingsRts] = rts ? 1 : 0;
    packet[vdev::kLineSettingsDtr] = dtr ? 1 : 0;
    send(fd.Get(), packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void Refresh(bool force = false) {
    TryReconnect();
    Pump(force);
    PollModem();
  }

  // True when a look without waiting would skip the socket (see socketDrained).
  bool SkipsSocket() {
    std::lock_guard lock(mutex);
    return kind == Kind::kVirtual && socketDrained && !hungUp;
  }

  bool BytesWaiting() {
    if (kind == Kind::kVirtual) return queueCount > 0;
    if (hungUp) return false;
    int n = 0;
    return ioctl(fd.Get(), FIONREAD, &n) == 0 && n > 0;
  }

  // Takes the bytes that are there without waiting; -1 on a device error.
  int32_t Take(uint8_t* out, uint32_t capacity) {
    std::lock_guard lock(mutex);
    if (kind == Kind::kVirtual) {
      Pump();
      return static_cast<int32_t>(Dequeue(out, capacity));
    }
    if (hungUp) return 0;
    const ssize_t n = RetryOnEintr([&] { return read(fd.Get(), out, capacity); });
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0 || errno == EIO) {
      // The other side of the tty is gone (a pseudo-terminal whose master closed).
      hungUp = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }

  // Waits up to `ms` for the descriptor (`events`) or the interrupt.
  void Wait(short events, int ms) {
    pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {fd.Get(), events, 0}};
    bool dead;
    {
      std::lock_guard lock(mutex);
      dead = hungUp;
    }
    RetryOnEintr([&] { return poll(fds, dead ? 1 : 2, ms); });
    if (!dead && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::lock_guard lock(mutex);
      socketDrained = false;
    }
  }

  // Sends one packet. Data stops at Interrupt; line settings still go out (Close sets the
  // line back to 9600 baud after the threads were interrupted), for up to a second.
  bool SendPacket(const uint8_t* packet, size_t size, bool interruptible) {
    const uint64_t deadline = NowMs() + 1000;
    for (;;) {
      if (interruptible ? interrupted.load() : NowMs() >= deadline) return false;
      const ssize_t n =
          RetryOnEintr([&] { return send(fd.Get(), packet, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
      if (n == static_cast<ssize_t>(size)) return true;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Wait(POLLOUT, 100);
        continue;
      }
      std::lock_guard lock(mutex);
      HangUp();
      return false;
    }
  }

  bool SendSettings() {
    uint8_t packet[vdev::kLineSettingsSize];
    packet[0] = vdev::kLineSettings;
    {
      std::lock_guard lock(mutex);
      vdev::PutLe32(packet + 1, baudRate);
      packet[vdev::kLineSettingsRts] = rts ? 1 : 0;
      packet[vdev::kLineSettingsDtr] = dtr ? 1 : 0;
    }
    return SendPacket(packet, sizeof packet, false);
  }
};

Line* L(void* impl) { return static_cast<Line*>(impl); }

bool SpeedOf(uint32_t baudRate, speed_t& speed) {
  switch (baudRate) {
    case 1200:
      speed = B1200;
      return true;
    case 2400:
      speed = B2400;
      return true;
    case 4800:
      speed = B4800;
      return true;
    case 9600:
      speed = B9600;
      return true;
    case 19200:
      speed = B19200;
      return true;
    case 38400:
      speed = B38400;
      return true;
    case 56000:  // a 16550 at 1.8432 MHz can only make 57600 of it
    case 57600:
      speed = B57600;
      return true;
    case 115200:
      speed = B115200;
      return true;
    case 230400:
      speed = B230400;
      return true;
    default:
      return false;
  }
}

SerialOpenResult OpenTty(const std::string& path, Line& line) {
  UniqueFd fd(
      RetryOnEintr([&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.Valid()) return FromOpenErrno(errno);
  if (!isatty(fd.Get())) return SerialOpenResult::kFailed;
  // TIOCEXCL refuses later opens by other users' programs, but not by a privileged one;
  // the lock refuses every other open line of ours, root or not.
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? SerialOpenResult::kInUse : SerialOpenResult::kFailed;
  }
  ioctl(fd.Get(), TIOCEXCL);
  tcflush(fd.Get(), TCIOFLUSH);
  int bits = 0;
  line.hasModemLines = ioctl(fd.Get(), TIOCMGET, &bits) == 0;
  line.kind = Kind::kTty;
  line.fd = std::move(fd);
  line.modem = kNoModemLines;
  line.PollModem();
  line.reportedModem = line.modem;
  line.rlsdEvent = false;
  return SerialOpenResult::kOpened;
}

SerialOpenResult OpenVirtual(const std::string& path, Line& line) {
  uint32_t modem = 0;
  const SerialOpenResult result = ConnectVirtual(path, kGreetingMs, line.fd, modem);
  if (result != SerialOpenResult::kOpened) return result;
  line.kind = Kind::kVirtual;
  line.path = path;
  line.hasModemLines = true;
  line.modem = line.reportedModem = modem;
  return result;
}

int WaitSlice(uint64_t deadline, uint32_t timeoutMs) {
  if (timeoutMs == kInfiniteMs) return -1;
  const uint64_t now = NowMs();
  return deadline > now ? static_cast<int>(deadline - now) : 0;
}

}  // namespace

SerialLine::~SerialLine() { Close(); }

SerialOpenResult SerialLine::Open(const char* portName) {
  if (impl_ != nullptr) return SerialOpenResult::kInUse;
  const std::string path = ResolvePortPath(portName);
  if (path.empty()) return SerialOpenResult::kNotFound;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FromOpenErrno(errno);
  auto* line = new Line;
  line->wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  SerialOpenResult result = SerialOpenResult::kFailed;
  if (!line->wake.Valid()) {
    result = SerialOpenResult::kFailed;
  } else if (S_ISSOCK(st.st_mode)) {
    result = OpenVirtual(path, *line);
  } else if (S_ISCHR(st.st_mode)) {
    result = OpenTty(path, *line);
  }
  if (result != SerialOpenResult::kOpened) {
    delete line;
    return result;
  }
  impl_ = line;
  return result;
}

void SerialLine::Close() {
  delete L(impl_);
  impl_ = nullptr;
}

bool SerialLine::Configure(uint32_t baudRate, bool rtsOn, bool dtrOn) {
  Line* line = L(impl_);
  if (line == nullptr) return false;
  if (line->kind == Kind::kVirtual) {
    {
      std::lock_guard lock(line->mutex);
      line->baudRate = baudRate;
      line->rts = rtsOn;
      line->dtr = dtrOn;
    }
    return line->SendSettings();
  }
  speed_t speed;
  if (!SpeedOf(baudRate, speed)) return false;
  termios tio{};
  if (tcgetattr(line->fd.Get(), &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(line->fd.Get(), TCSANOW, &tio) != 0) return false;
  if (line->hasModemLines) {
    int rts = TIOCM_RTS;
    int dtr = TIOCM_DTR;
    ioctl(line->fd.Get(), rtsOn ? TIOCMBIS : TIOCMBIC, &rts);
    ioctl(line->fd.Get(), dtrOn ? TIOCMBIS : TIOCMBIC, &dtr);
  }
  return true;
}

bool SerialLine::SetRts(bool on) {
  Line* line = L(impl_);
  if (line == nullptr) return false;
  if (line->kind == Kind::kVirtual) {
    {
      std::lock_guard lock(line->mutex);
      line->rts = on;
    }
    return line->SendSettings();
  }
  if (!line->hasModemLines) return true;  // a pseudo-terminal has no RTS to move
  int rts = TIOCM_RTS;
  return ioctl(line->fd.Get(), on ? TIOCMBIS : TIOCMBIC, &rts) == 0;
}

bool SerialLine::ModemStatus(uint32_t& status) {
  Line* line = L(impl_);
  if (line == nullptr) return false;
  std::lock_guard lock(line->mutex);
  // Asked for the lines as they are now (a carrier that came back while its caller slept):
  // the socket is always looked at.
  line->Refresh(true);
  status = line->reportedModem = line->modem;
  return true;
}

void SerialLine::SetReadInterval(uint32_t ms) {
  if (Line* line = L(impl_)) line->readIntervalMs.store(ms);
}

void SerialLine::ArmEvents() {
  Line* line = L(impl_);
  if (line == nullptr) return;
  // Packets not yet taken are left for WaitEvent, so that no change slips between the
  // caller's last look at the modem lines and this.
  std::lock_guard lock(line->mutex);
  line->rlsdEvent = false;
}

LineIo SerialLine::WaitEvent(uint32_t timeoutMs, uint32_t& events) {
  events = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  const uint64_t deadline = timeoutMs == kInfiniteMs ? 0 : NowMs() + timeoutMs;
  for (;;) {
    if (line->interrupted.load()) return LineIo::kInterrupted;
    bool pollModem;
    {
      std::lock_guard lock(line->mutex);
      line->Refresh();
      if (line->BytesWaiting()) events |= kLineEventRxChar;
      if (line->rlsdEvent || ((line->modem ^ line->reportedModem) & kModemRlsd) != 0) {
        events |= kLineEventRlsd;
      }
      pollModem = (line->kind == Kind::kTty && line->hasModemLines) ||
                  (line->kind == Kind::kVirtual && line->hungUp);
    }
    if (events != 0) return LineIo::kDone;
    int slice = WaitSlice(deadline, timeoutMs);
    if (slice == 0) return LineIo::kTimedOut;
    // Modem lines without an event of their own, and a device that may come back, are
    // looked at again now and then.
    if (pollModem && (slice < 0 || slice > kModemPollMs)) slice = kModemPollMs;
    line->Wait(POLLIN, slice);
  }
}

LineIo SerialLine::Read(uint8_t* buffer, uint32_t capacity, uint32_t firstByteMs, uint32_t& count) {
  count = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  if (capacity == 0) return LineIo::kDone;
  const uint64_t deadline = firstByteMs == kInfiniteMs ? 0 : NowMs() + firstByteMs;
  uint64_t lastByteAt = 0;
  bool waited = false;
  for (;;) {
    if (line->interrupted.load()) return LineIo::kInterrupted;
    const int32_t n = line->Take(buffer + count, capacity - count);
    if (n < 0) return LineIo::kFailed;
    const uint64_t now = NowMs();
    if (n > 0) {
      count += static_cast<uint32_t>(n);
      lastByteAt = now;
      if (count == capacity) return LineIo::kDone;
      continue;  // take what else is there before waiting
    }
    {
      std::lock_guard lock(line->mutex);
      if (line->hungUp && (line->kind == Kind::kTty || line->queueCount == 0)) {
        return LineIo::kDone;
      }
    }
    // Out of time: over, unless the socket was skipped and has not been polled yet.
    const bool lookOnce = !waited && line->SkipsSocket();
    int slice;
    if (count == 0) {
      slice = WaitSlice(deadline, firstByteMs);
      if (slice == 0 && !lookOnce) return LineIo::kTimedOut;
    } else {
      const uint64_t interval = line->readIntervalMs.load();
      if (now >= lastByteAt + interval && !lookOnce) return LineIo::kDone;
      slice = now >= lastByteAt + interval ? 0 : static_cast<int>(lastByteAt + interval - now);
    }
    waited = true;
    line->Wait(POLLIN, slice);
  }
}

LineIo SerialLine::ReadAvailable(uint8_t* buffer, uint32_t capacity, uint32_t firstByteMs,
                                 uint32_t& count) {
  count = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  if (capacity == 0) return LineIo::kDone;
  const uint64_t deadline = firstByteMs == kInfiniteMs ? 0 : NowMs() + firstByteMs;
  bool waited = false;
  for (;;) {
    if (line->interrupted.load()) return LineIo::kInterrupted;
    const int32_t n = line->Take(buffer, capacity);
    if (n < 0) return LineIo::kFailed;
    if (n > 0) {
      count = static_cast<uint32_t>(n);
      return LineIo::kDone;
    }
    {
      std::lock_guard lock(line->mutex);
      if (line->hungUp && (line->kind == Kind::kTty || line->queueCount == 0)) {
        return LineIo::kDone;
      }
    }
    const int slice = WaitSlice(deadline, firstByteMs);
    if (slice == 0 && (waited || !line->SkipsSocket())) return LineIo::kTimedOut;
    waited = true;
    line->Wait(POLLIN, slice);
  }
}

LineIo SerialLine::Write(const uint8_t* bytes, uint32_t count, uint32_t& written) {
  written = 0;
  Line* line = L(impl_);
  if (line == nullptr) return LineIo::kFailed;
  if (line->kind == Kind::kVirtual) {
    uint8_t packet[1 + vdev::kMaxLineData];
    packet[0] = vdev::kLineData;
    while (written < count) {
      const uint32_t chunk =
          count - written < vdev::kMaxLineData ? count - written : vdev::kMaxLineData;
      std::memcpy(packet + 1, bytes + written, chunk);
      if (!line->SendPacket(packet, chunk + 1u, true)) {
        return line->interrupted.load() ? LineIo::kInterrupted : LineIo::kFailed;
      }
      written += chunk;
    }
    return LineIo::kDone;
  }
  while (written < count) {
    if (line->interrupted.load()) return LineIo::kInterrupted;
    const ssize_t n =
        RetryOnEintr([&] { return write(line->fd.Get(), bytes + written, count - written); });
    if (n > 0) {
      written += static_cast<uint32_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      line->Wait(POLLOUT, 100);
    } else {
      return LineIo::kFailed;
    }
  }
  return LineIo::kDone;
}

void SerialLine::Purge(bool receive, bool transmit) {
  Line* line = L(impl_);
  if (line == nullptr) return;
  std::lock_guard lock(line->mutex);
  if (line->kind == Kind::kVirtual) {
    // Sent packets are with the device already; received ones are taken (their modem
    // changes still count) and their bytes dropped.
    if (receive) {
      bool all;
      do {
        all = line->Pump(true);
        line->queueHead = line->queueCount = 0;
      } while (!all);
    }
    return;
  }
  if (receive && transmit) {
    tcflush(line->fd.Get(), TCIOFLUSH);
  } else if (receive) {
    tcflush(line->fd.Get(), TCIFLUSH);
  } else if (transmit) {
    tcflush(line->fd.Get(), TCOFLUSH);
  }
}

void SerialLine::Interrupt() {
  Line* line = L(impl_);
  if (line == nullptr) return;
  line->interrupted.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(line->wake.Get(), &one, sizeof one);
}

}  // namespace zel::platform
