/*
 * Connects a SimAdapter to one host, either through a device socket as a null modem (packets for
 * data, line settings and modem lines) or through a pseudo-terminal carrying raw bytes. A
 * background Run loop applies replugs, sends injected test bytes, keeps the host's modem lines
 * current and takes frames from the adapter, pacing them by wire time, a gap and the adapter's
 * answer delay. Host input flows through ReadHost into HostBytes or HostSettings and then into the
 * adapter. The adapter's host listener, and every test-facing setter, only change state under
 * mutex_ and write the eventfd, so Run picks the change up on its next pass. When host and device
 * speeds differ, bytes in both directions are garbled.
 */
#include "zelsim/serial_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/serial_line.h"
#include "platform/virtual_devices.h"
#include "zelsim/device_socket.h"

namespace zel::sim {
namespace {

namespace vdev = platform::vdev;

// This is the speed after a host connects and after an RTS drop, and the fallback for unknown
// speed codes.
constexpr uint32_t kBaseBaud = 9600;
// Speeds at or above this clock pass through EffectiveBaud unchanged.
constexpr uint32_t kUartClockBaud = 115200;
// Bounds both the arrivals and departures histories.
constexpr size_t kArrivalsKept = 256;
constexpr size_t kOverlongBytes = 4100;
// How long a send waits for room on a host that does not take its bytes before it gives up.
constexpr int kHostRoomWaitMs = 1000;
// How often a pseudo-terminal without a host is looked at again.
constexpr int kPtyIdlePollMs = 20;

// Codes 0..4 index the table, so code 2 gives 38400; -1 or 5 give 9600.
uint32_t BaudOfCode(int code) {
  static constexpr uint32_t kBauds[] = {9600, 19200, 38400, 57600, 115200};
  return code >= 0 && code < static_cast<int>(std::size(kBauds)) ? kBauds[code] : kBaseBaud;
}

// Time the bytes take on the wire: start bit, 8 data bits, stop bit each.
uint64_t WireMs(size_t bytes, uint32_t baud) {
  // Rounds 10 bits per byte up to whole ms. For example, 12 bytes at 9600 give (120000+9599)/9600
  // = 13 ms.
  if (baud == 0) return 0;
  return (static_cast<uint64_t>(bytes) * 10 * 1000 + baud - 1) / baud;
}

// In packet mode the first accepted send decides the result, so a short send counts as failure;
// stream mode loops until all bytes are written. EAGAIN waits up to kHostRoomWaitMs for room.
// flags only apply to packets.
bool WriteAll(int fd, const uint8_t* bytes, size_t count, int flags, bool packet) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = packet ? send(fd, bytes + done, count - done, flags)
                             : write(fd, bytes + done, count - done);
    if (n > 0) {
      if (packet) return static_cast<size_t>(n) == count;
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kHostRoomWaitMs) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Models a UART divisor with rounding. For example, 50000 gives divisor (115200+25000)/50000 = 2,
// so 57600; 19200 gives divisor 6 and stays 19200.
uint32_t EffectiveBaud(uint32_t baud) {
  if (baud == 0 || baud >= kUartClockBaud) return baud;
  const uint32_t divisor = std::max<uint32_t>(1, (kUartClockBaud + baud / 2) / baud);
  return kUartClockBaud / divisor;
}

SerialDevice::SerialDevice(SimAdapter& adapter, const SerialDeviceOptions& options)
    : adapter_(adapter), options_(options) {}

std::unique_ptr<SerialDevice> SerialDevice::NullModem(SimAdapter& adapter, const std::string& name,
                                                      const SerialDeviceOptions& options,
                                                      std::string& error) {
  std::unique_ptr<SerialDevice> device(new SerialDevice(adapter, options));
  device->path_ = DeviceSocketPath(name);
  if (device->path_.empty()) {
    error = "the private runtime directory cannot be used";
    return nullptr;
  }
  device->listenFd_ = ListenDeviceSocket(device->path_, error);
  if (device->listenFd_ < 0) return nullptr;
  device->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The listener is set before the thread starts, so frames the adapter queues early still wake
  // Run.
  adapter.SetHostListener([d = device.get()] { d->Wake(); });
  device->thread_ = std::thread([d = device.get()] { d->Run(); });
  return device;
}

// The master is the host descriptor, and the host is whoever opens the slave named by path_.
// hostPresent_ starts true; no listening socket is made, so the destructor removes no file.
std::unique_ptr<SerialDevice> SerialDevice::Pty(SimAdapter& adapter,
                                                const SerialDeviceOptions& options,
                                                std::string& error) {
  std::unique_ptr<SerialDevice> device(new SerialDevice(adapter, options));
  device->pty_ = true;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return nullptr;
  }
  // Raw in both directions: the master's own line discipline would otherwise cook what the
  // host writes.
  termios tio{};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  // Non-blocking, so the read loop in ReadHost ends at EAGAIN instead of stalling Run.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  device->hostFd_ = master;
  device->hostPresent_ = true;
  device->path_ = name;
  device->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  adapter.SetHostListener([d = device.get()] { d->Wake(); });
  device->thread_ = std::thread([d = device.get()] { d->Run(); });
  return device;
}

// The listener is cleared after the join but before wakeFd_ closes, so late adapter calls to Wake
// still find the descriptor open.
SerialDevice::~SerialDevice() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  adapter_.SetHostListener(nullptr);
  if (hostFd_ >= 0) close(hostFd_);
  if (listenFd_ >= 0) {
    close(listenFd_);
    RemoveDeviceSocket(path_);
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

// The eventfd counter adds up writes, so several Wake calls before Run polls cause one wakeup.
void SerialDevice::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

bool SerialDevice::HostConnected() const {
  std::lock_guard lock(mutex_);
  return hostPresent_;
}

// Holding the carrier off lasts until SetCarrier(true) and is separate from Flicker's timed drop.
void SerialDevice::SetCarrier(bool on) {
  {
    std::lock_guard lock(mutex_);
    carrierHeldOff_ = !on;
  }
  Wake();
}

// RLSD drops for ms from now. Run bounds its sleep by carrierOffUntil_, so the restored lines are
// sent when it ends.
void SerialDevice::Flicker(uint32_t ms) {
  {
    std::lock_guard lock(mutex_);
    carrierOffUntil_ = SimAdapter::NowMs() + ms;
  }
  Wake();
}

// The flag is consumed once per Run pass, so repeated calls before then send one block.
void SerialDevice::SendOverlong() {
  {
    std::lock_guard lock(mutex_);
    overlongPending_ = true;
  }
  Wake();
}

// Bytes queued by several calls before Run's next pass go out in one SendData.
void SerialDevice::SendRaw(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard lock(mutex_);
    rawPending_.insert(rawPending_.end(), bytes.begin(), bytes.end());
  }
  Wake();
}

void SerialDevice::ResetCycle(uint32_t offMs) {
  adapter_.Unplug();
  {
    std::lock_guard lock(mutex_);
    replugAt_ = SimAdapter::NowMs() + std::max<uint32_t>(offMs, 1);
  }
  Wake();
}

std::vector<SerialDevice::Departure> SerialDevice::Departures() const {
  std::lock_guard lock(mutex_);
  return {departures_.begin(), departures_.end()};
}

std::vector<SerialDevice::Arrival> SerialDevice::Arrivals() const {
  std::lock_guard lock(mutex_);
  return {arrivals_.begin(), arrivals_.end()};
}

uint32_t SerialDevice::HostBaud() const {
  std::lock_guard lock(mutex_);
  return hostBaud_;
}

uint32_t SerialDevice::DeviceBaud() const {
  std::lock_guard lock(mutex_);
  return deviceBaud_;
}

// Before anything is sent to the current host, the kModemNotSent marker reads as no lines.
uint32_t SerialDevice::ModemLines() const {
  std::lock_guard lock(mutex_);
  return sentModem_ == kModemNotSent ? 0 : sentModem_;
}

uint32_t SerialDevice::RtsDrops() const {
  std::lock_guard lock(mutex_);
  return rtsDrops_;
}

uint64_t SerialDevice::GarbledBytes() const {
  std::lock_guard lock(mutex_);
  return garbled_;
}

// Reads both speeds unlocked; GarbleOnMismatch calls it while holding mutex_. A pseudo-terminal
// never garbles.
bool SerialDevice::SpeedsMatch() const {
  return pty_ || EffectiveBaud(hostBaud_) == EffectiveBaud(deviceBaud_);
}

// An unplugged adapter shows no lines; otherwise CTS and DSR are up, and RLSD is up unless held
// off or within a flicker window.
uint32_t SerialDevice::CurrentModem(uint64_t now) const {
  if (!adapter_.Present()) return 0;
  uint32_t lines = platform::kModemCts | platform::kModemDsr;
  std::lock_guard lock(mutex_);
  if (!carrierHeldOff_ && now >= carrierOffUntil_) lines |= platform::kModemRlsd;
  return lines;
}

// sentModem_ changes only after a successful send, so a failed one is retried on Run's next pass
// because the lines still differ.
void SerialDevice::SendModem(uint32_t lines) {
  uint8_t packet[vdev::kLineModemSize] = {vdev::kLineModem};
  vdev::PutLe32(packet + 1, lines);
  if (!WriteAll(hostFd_, packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT, true)) return;
  std::lock_guard lock(mutex_);
  sentModem_ = lines;
}

// On mismatch, writes count*rx/tx pseudo-random bytes into out and repoints bytes at them. For
// example, 10 host bytes at 19200 into a 9600 device give 5 bytes built from source bytes 0, 2, 4,
// 6 and 8. garbled_ counts the 10 bytes sent.
size_t SerialDevice::GarbleOnMismatch(bool fromHost, const uint8_t*& bytes, size_t count,
                                      uint8_t* out, size_t capacity) {
  std::lock_guard lock(mutex_);
  if (SpeedsMatch()) return count;
  // A receiver at another speed samples the wrong bits: more bytes when it is faster,
  // fewer when slower, none of them what was sent.
  const uint32_t txBaud = EffectiveBaud(fromHost ? hostBaud_ : deviceBaud_);
  const uint32_t rxBaud = EffectiveBaud(fromHost ? deviceBaud_ : hostBaud_);
  // At least one byte comes out, and at most capacity.
  size_t m = std::max<size_t>(1, count * rxBaud / std::max<uint32_t>(txBaud, 1));
  m = std::min(m, capacity);
  for (size_t i = 0; i < m; ++i) {
    garbleSeed_ = garbleSeed_ * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>((garbleSeed_ >> 16) ^ bytes[i * count / m]);
  }
  garbled_ += count;
  bytes = out;
  return m;
}

// The pseudo-terminal path writes a plain stream and records no departure. The socket path sends
// kLineData packets of up to kMaxLineData bytes each and records the possibly garbled bytes only
// when every packet went out.
bool SerialDevice::SendData(const uint8_t* bytes, size_t count) {
  uint8_t garbage[kFrameCapacity * 2];
  count = GarbleOnMismatch(false, bytes, count, garbage, sizeof garbage);
  if (pty_) return WriteAll(hostFd_, bytes, count, 0, false);
  uint8_t packet[1 + vdev::kMaxLineData];
  packet[0] = vdev::kLineData;
  for (size_t done = 0; done < count;) {
    const size_t chunk = std::min(count - done, vdev::kMaxLineData);
    std::memcpy(packet + 1, bytes + done, chunk);
    if (!WriteAll(hostFd_, packet, chunk + 1, MSG_NOSIGNAL | MSG_DONTWAIT, true)) return false;
    done += chunk;
  }
  std::lock_guard lock(mutex_);
  departures_.push_back(
      Departure{std::chrono::steady_clock::now(), std::vector<uint8_t>(bytes, bytes + count)});
  while (departures_.size() > kArrivalsKept) departures_.pop_front();
  return true;
}

// The arrival keeps the bytes as the device received them, with both simulated ms and steady-clock
// time. answerNotBefore_ keeps Run from taking the adapter's next frame until the answer delay has
// passed.
void SerialDevice::HostBytes(const uint8_t* bytes, size_t count) {
  uint8_t garbage[kFrameCapacity * 2];
  const uint64_t now = SimAdapter::NowMs();
  count = GarbleOnMismatch(true, bytes, count, garbage, sizeof garbage);
  {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(
        Arrival{now, std::vector<uint8_t>(bytes, bytes + count), std::chrono::steady_clock::now()});
    while (arrivals_.size() > kArrivalsKept) arrivals_.pop_front();
  }
  answerNotBefore_ = now + adapter_.AnswerDelayMs();
  adapter_.FromHost(bytes, count);
}

// Only a falling RTS edge (true to false) resets the device to 9600 and counts a drop; the host's
// speed is just recorded.
void SerialDevice::HostSettings(uint32_t baud, bool rts) {
  std::lock_guard lock(mutex_);
  if (hostRts_ && !rts) {
    deviceBaud_ = kBaseBaud;  // the RTS pulse: back to the base speed
    ++rtsDrops_;
  }
  hostRts_ = rts;
  hostBaud_ = baud;
}

// Accepts every pending connection, refusing extras with kBusy. The accepted host starts from base
// speeds, RTS low, no modem lines sent and no pacing delay.
void SerialDevice::AcceptHosts() {
  for (;;) {
    const int fd = AcceptHost(listenFd_);
    if (fd < 0) return;
    if (Connected()) {
      // The host before may have hung up just now: that is seen first.
      pollfd p{hostFd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) ReadHost();
    }
    if (Connected()) {
      const uint8_t busy = vdev::kBusy;
      WriteAll(fd, &busy, 1, MSG_NOSIGNAL | MSG_DONTWAIT, true);
      close(fd);
      continue;
    }
    hostFd_ = fd;
    if (adapter_.Present()) {  // a new host finds the adapter as after power-up
      adapter_.Unplug();
      adapter_.Replug();
    }
    std::lock_guard lock(mutex_);
    hostPresent_ = true;
    hostBaud_ = deviceBaud_ = kBaseBaud;
    hostRts_ = false;
    sentModem_ = kModemNotSent;
    nextSendAt_ = answerNotBefore_ = 0;
  }
}

// A pseudo-terminal master stays open because it is the only endpoint; the host is only flagged
// absent, and Run later watches for a reopen.
void SerialDevice::DropHost() {
  if (pty_) {
    std::lock_guard lock(mutex_);
    hostPresent_ = false;
    return;
  }
  close(hostFd_);
  hostFd_ = -1;
  std::lock_guard lock(mutex_);
  hostPresent_ = false;
}

// A pseudo-terminal yields raw byte runs. A socket yields packets: data, or settings at least
// kLineSettingsSize long; any other packet is ignored.
void SerialDevice::ReadHost() {
  uint8_t packet[vdev::kMaxPacket];
  for (;;) {
    const ssize_t n = pty_ ? read(hostFd_, packet, sizeof packet)
                           : recv(hostFd_, packet, sizeof packet, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      DropHost();
      return;
    }
    const size_t size = static_cast<size_t>(n);
    if (pty_) {
      HostBytes(packet, size);
      continue;
    }
    if (packet[0] == vdev::kLineData) {
      HostBytes(packet + 1, size - 1);
    } else if (packet[0] == vdev::kLineSettings && size >= vdev::kLineSettingsSize) {
      HostSettings(vdev::GetLe32(packet + 1), packet[vdev::kLineSettingsRts] != 0);
    }
  }
}

// Each pass replugs when due, acts on injected sends, updates modem lines, forwards at most one
// adapter frame, then sleeps in poll until the next deadline or event.
void SerialDevice::Run() {
  uint8_t frame[kFrameCapacity];
  while (!stop_) {
    const uint64_t now = SimAdapter::NowMs();
    bool replug = false;
    bool overlong = false;
    std::vector<uint8_t> raw;
    bool present;
    {
      std::lock_guard lock(mutex_);
      if (replugAt_ != 0 && now >= replugAt_) {
        replugAt_ = 0;
        replug = true;
      }
      // Injected work is taken under the lock and acted on outside it, so test threads never wait
      // on sends.
      overlong = overlongPending_;
      overlongPending_ = false;
      raw.swap(rawPending_);
      present = hostPresent_;
    }
    if (replug) adapter_.Replug();

    uint64_t wakeAt = UINT64_MAX;
    if (Connected() && present) {
      if (!pty_) {
        const uint32_t lines = CurrentModem(now);
        uint32_t sent;
        {
          std::lock_guard lock(mutex_);
          sent = sentModem_;
        }
        // Only socket hosts get modem packets.
        if (lines != sent) SendModem(lines);
      }
      if (overlong) {
        uint8_t junk[kOverlongBytes];
        std::memset(junk, 0x55, sizeof junk);
        SendData(junk, sizeof junk);
        // Injected sends are always paced by wire time, unlike adapter frames, where
        // options_.wireTime decides. The following adapter frame waits for this bytes' wire time
        // plus the gap.
        nextSendAt_ = now + WireMs(sizeof junk, DeviceBaud()) + options_.gapMs;
      }
      if (!raw.empty()) {
        SendData(raw.data(), raw.size());
        nextSendAt_ = now + WireMs(raw.size(), DeviceBaud()) + options_.gapMs;
      }
      bool tookNothing = false;
      // For example, host bytes arriving at 1000 ms with a 30 ms answer delay keep the next frame
      // until 1030.
      if (now >= nextSendAt_ && now >= answerNotBefore_) {
        int speedCode = -1;
        const size_t n = adapter_.TakeToHost(frame, sizeof frame, &speedCode);
        tookNothing = n == 0;
        if (n > 0) {
          // A host that takes no bytes for a second, or hung up, loses the frame.
          if (!SendData(frame, n)) adapter_.LastFrameLost();
          nextSendAt_ = now + (options_.wireTime ? WireMs(n, DeviceBaud()) : 0) + options_.gapMs;
          // A speed code switches the device speed only after this frame went out at the old
          // speed, capped at options_.maxBaud.
          if (speedCode >= 0) {
            std::lock_guard lock(mutex_);
            deviceBaud_ = std::min(BaudOfCode(speedCode), options_.maxBaud);
          }
        }
      }
      // A timed wake is set only while frames remain queued. After an empty take, Run relies on
      // the adapter's host listener to wake it.
      if (!tookNothing && adapter_.HasToHost()) wakeAt = std::max(nextSendAt_, answerNotBefore_);
    }
    {
      std::lock_guard lock(mutex_);
      if (carrierOffUntil_ > now) wakeAt = std::min(wakeAt, carrierOffUntil_);
      if (replugAt_ != 0) wakeAt = std::min(wakeAt, replugAt_);
    }
    int timeout = wakeAt == UINT64_MAX ? 1000
                  : wakeAt > now       ? static_cast<int>(std::min<uint64_t>(wakeAt - now, 1000))
                                       : 0;
    // With a deadline already reached, the pass repeats without polling.
    if (wakeAt <= now) continue;

    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wakeFd_, POLLIN, 0};
    const bool watchListen = listenFd_ >= 0;
    if (watchListen) fds[count++] = {listenFd_, POLLIN, 0};
    const bool watchHost = Connected() && present;
    if (watchHost) fds[count++] = {hostFd_, POLLIN, 0};
    // A pseudo-terminal without a host is not in the poll set, so its reopen is found by the check
    // below every kPtyIdlePollMs.
    if (pty_ && !present) timeout = std::min(timeout, kPtyIdlePollMs);
    if (poll(fds, count, timeout) < 0 && errno != EINTR) continue;

    uint64_t drained;
    [[maybe_unused]] const ssize_t r = read(wakeFd_, &drained, sizeof drained);
    // The host first: one that hung up makes room for the next.
    if (watchHost) {
      // The host's slot follows the listening slot when there is one.
      const short revents = fds[watchListen ? 2 : 1].revents;
      if (revents & POLLIN) {
        ReadHost();
      } else if (revents & (POLLHUP | POLLERR)) {
        DropHost();
      }
    }
    // Runs after the host is handled, so a host that just hung up frees the slot for a new one.
    if (watchListen && (fds[1].revents & POLLIN)) AcceptHosts();
    if (pty_ && !present) {
      // The host (re)opened the tty once the master no longer reads as hung up.
      pollfd p{hostFd_, POLLIN, 0};
      // Once the master no longer reads as hung up, the host counts as back. It meets a freshly
      // power-cycled adapter with no pacing delay.
      if (poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) {
        if (adapter_.Present()) {
          adapter_.Unplug();
          adapter_.Replug();
        }
        std::lock_guard lock(mutex_);
        hostPresent_ = true;
        nextSendAt_ = answerNotBefore_ = 0;
      }
    }
  }
}

}  // namespace zel::sim
