/*
 * Bridges a SimAdapter to one emulated parallel-port driver host over a device socket, served by a
 * single background thread. Run polls an eventfd, the listening socket and the host socket;
 * ServeHost drains host packets into Serve, which dispatches on the request byte. WriteFrame hands
 * a frame to the adapter's Exchange and parks the answer in answer_, and ReadAnswer returns it.
 * hostFd_, answer_ and answerSize_ are touched only by that thread. hostPresent_, replugAt_,
 * writes_, ioBase_ and deviceIdRequests_ are shared with callers under mutex_, and ResetCycle
 * writes the eventfd so Run recomputes its poll timeout.
 */
#include "zelsim/parallel_device.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/virtual_devices.h"
#include "zelsim/device_socket.h"

namespace zel::sim {
namespace {

namespace vdev = platform::vdev;

constexpr uint32_t kCodeDeviceIdNt = 0xB5F72000u;
constexpr uint32_t kCodeInit9x = 0x220007u;
constexpr uint32_t kCodeClose = 0x22000Bu;
constexpr uint32_t kCodeRead9x = 0x22000Fu;
constexpr uint32_t kCodeWrite9x = 0x220013u;
constexpr uint32_t kCodeDeviceId9x = 0x22001Bu;
// writes_ never holds more than this; the oldest entries are dropped first.
constexpr size_t kWritesKept = 512;

// Only these bases make a 0x220007 request succeed, but Serve stores the requested base either
// way.
bool UsableIoBase(uint16_t base) { return base == 0x378 || base == 0x278 || base == 0x3BC; }

}  // namespace

// Only ASCII letters are lowered. For example, "LPT2" gives "zel2", while "LPT5" and "lpt12" fail
// the checks and come back as "lpt5" and "lpt12".
std::string ParallelDriverLinkName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.size() == 4 && lower.compare(0, 3, "lpt") == 0 && lower[3] >= '1' && lower[3] <= '4') {
    return std::string("zel") + lower[3];
  }
  return lower;
}

// Builds the path, the listening socket and the eventfd before the thread starts. On an early null
// return the half-built device is destroyed, closing only what was opened; no thread has been
// started to join.
std::unique_ptr<ParallelDevice> ParallelDevice::Listen(SimAdapter& adapter, const std::string& name,
                                                       std::string& error) {
  std::unique_ptr<ParallelDevice> device(new ParallelDevice(adapter));
  device->path_ = DeviceSocketPath(name);
  if (device->path_.empty()) {
    error = "the private runtime directory cannot be used";
    return nullptr;
  }
  device->listenFd_ = ListenDeviceSocket(device->path_, error);
  if (device->listenFd_ < 0) return nullptr;
  device->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread holds a raw pointer, which stays valid because the destructor joins it before any
  // member goes away.
  device->thread_ = std::thread([d = device.get()] { d->Run(); });
  return device;
}

// stop_ is set before the eventfd write so the woken poll exits the loop at once rather than after
// up to 1000 ms. The join comes before the closes so Run never polls a closed descriptor.
ParallelDevice::~ParallelDevice() {
  stop_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (hostFd_ >= 0) close(hostFd_);
  if (listenFd_ >= 0) {
    close(listenFd_);
    RemoveDeviceSocket(path_);
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool ParallelDevice::HostConnected() const {
  std::lock_guard lock(mutex_);
  return hostPresent_;
}

// The adapter is unplugged immediately and Run replugs it later. The max with 1 matters because
// replugAt_ == 0 means no replug is pending; offMs 0 becomes now+1.
void ParallelDevice::ResetCycle(uint32_t offMs) {
  adapter_.Unplug();
  {
    std::lock_guard lock(mutex_);
    replugAt_ = SimAdapter::NowMs() + std::max<uint32_t>(offMs, 1);
  }
  const uint64_t one = 1;
  // Wakes Run so its poll timeout shrinks to the new replug time.
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

std::vector<ParallelDevice::Write> ParallelDevice::Writes() const {
  std::lock_guard lock(mutex_);
  return {writes_.begin(), writes_.end()};
}

uint16_t ParallelDevice::IoBase() const {
  std::lock_guard lock(mutex_);
  return ioBase_;
}

uint32_t ParallelDevice::DeviceIdRequests() const {
  std::lock_guard lock(mutex_);
  return deviceIdRequests_;
}

// Runs on the serving thread only. On EAGAIN the reply is lost but the host is kept. Any other
// send error closes the socket and marks the host absent.
void ParallelDevice::Answer(const uint8_t* packet, size_t size) {
  if (send(hostFd_, packet, size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
    close(hostFd_);
    hostFd_ = -1;
    std::lock_guard lock(mutex_);
    hostPresent_ = false;
  }
}

// The frame is recorded before the presence check, so Writes() also lists frames sent while the
// adapter is unplugged.
bool ParallelDevice::WriteFrame(const uint8_t* frame, size_t size) {
  {
    std::lock_guard lock(mutex_);
    writes_.push_back(Write{SimAdapter::NowMs(), std::vector<uint8_t>(frame, frame + size)});
    while (writes_.size() > kWritesKept) writes_.pop_front();
  }
  // A port without the adapter behind it takes nothing.
  if (!adapter_.Present()) return false;
  // The answer waits here for the next read; a second write before that read overwrites it.
  answerSize_ = adapter_.Exchange(frame, size, answer_, sizeof answer_);
  return true;
}

// The answer delay blocks the whole serving thread. The answer is consumed: bytes beyond capacity
// are discarded, and a second read returns 0 bytes.
size_t ParallelDevice::ReadAnswer(uint8_t* out, size_t capacity) {
  const uint32_t delay = adapter_.AnswerDelayMs();
  if (delay > 0) usleep(delay * 1000u);
  const size_t n = std::min(answerSize_, capacity);
  std::memcpy(out, answer_, n);
  answerSize_ = 0;
  return n;
}

// Replies carry the completion code in byte 0 and success in byte 1. Write and control replies add
// a little-endian count in bytes 2..5, with any data following.
void ParallelDevice::Serve(const uint8_t* request, size_t size) {
  uint8_t reply[vdev::kMaxPacket];
  switch (request[0]) {
    case vdev::kDriverWrite: {
      const bool ok = WriteFrame(request + 1, size - 1);
      reply[0] = vdev::kDriverWriteDone;
      reply[1] = ok ? 1 : 0;
      vdev::PutLe32(reply + 2, ok ? static_cast<uint32_t>(size - 1) : 0);
      Answer(reply, 6);
      return;
    }
    case vdev::kDriverRead: {
      // A read needs the type byte plus a 4-byte capacity; a shorter request falls through to the
      // refusal below.
      if (size < 5) break;
      const size_t capacity = std::min<size_t>(vdev::GetLe32(request + 1), vdev::kMaxDriverData);
      const bool ok = adapter_.Present();
      const size_t n = ok ? ReadAnswer(reply + 2, capacity) : 0;
      reply[0] = vdev::kDriverReadDone;
      reply[1] = ok ? 1 : 0;
      // The read reply has no count field: its data starts at byte 2, and its length is implied by
      // the packet size.
      Answer(reply, 2 + n);
      return;
    }
    case vdev::kDriverControl: {
      // The type byte, code and capacity take 9 bytes; whatever follows is the control input.
      if (size < 9) break;
      const uint32_t code = vdev::GetLe32(request + 1);
      const size_t capacity = std::min<size_t>(vdev::GetLe32(request + 5), vdev::kMaxDriverData);
      const uint8_t* in = request + 9;
      const size_t inSize = size - 9;
      bool ok = true;
      uint32_t returned = 0;
      size_t out = 0;
      switch (code) {
        // Each request is counted even while the adapter is unplugged; it then succeeds with zero
        // bytes.
        case kCodeDeviceIdNt:
        case kCodeDeviceId9x: {
          {
            std::lock_guard lock(mutex_);
            ++deviceIdRequests_;
          }
          if (adapter_.Present()) {
            const std::string id = adapter_.DeviceId();
            out = std::min(id.size(), capacity);
            std::memcpy(reply + 6, id.data(), out);
            returned = static_cast<uint32_t>(out);
          }
          break;
        }
        case kCodeClose:
          break;
        // The base is little-endian in input bytes 4 and 5. For example, 78 03 gives 0x378, which
        // is usable. Fewer than 6 input bytes give base 0, which fails.
        case kCodeInit9x: {
          const uint16_t base =
              inSize >= 6 ? static_cast<uint16_t>(in[4] | in[5] << 8) : static_cast<uint16_t>(0);
          {
            std::lock_guard lock(mutex_);
            ioBase_ = base;
          }
          ok = UsableIoBase(base);
          returned = ok ? 1 : 0;
          break;
        }
        // The Windows 9x write and read mirror the plain driver requests but use the control reply
        // layout, with data from byte 6.
        case kCodeWrite9x:
          ok = WriteFrame(in, inSize);
          returned = ok ? static_cast<uint32_t>(inSize) : 0;
          break;
        case kCodeRead9x:
          ok = adapter_.Present();
          out = ok ? ReadAnswer(reply + 6, capacity) : 0;
          returned = static_cast<uint32_t>(out);
          break;
        // An unknown code fails with a zero count and no data.
        default:
          ok = false;
          break;
      }
      reply[0] = vdev::kDriverControlDone;
      reply[1] = ok ? 1 : 0;
      vdev::PutLe32(reply + 2, returned);
      Answer(reply, 6 + out);
      return;
    }
    default:
      break;
  }
  // Not a request of the driver interface: refused.
  reply[0] = static_cast<uint8_t>(request[0] | 0x20);
  reply[1] = 0;
  vdev::PutLe32(reply + 2, 0);
  Answer(reply, 6);
}

// Drains every queued packet without blocking. With MSG_TRUNC, n can exceed capacity when a packet
// was longer, and such a packet is skipped.
void ParallelDevice::ServeHost(uint8_t* request, size_t capacity) {
  for (;;) {
    const ssize_t n = recv(hostFd_, request, capacity, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Zero means the host hung up; every error other than EINTR or EAGAIN is treated the same way.
    if (n <= 0) {
      close(hostFd_);
      hostFd_ = -1;
      std::lock_guard lock(mutex_);
      hostPresent_ = false;
      break;
    }
    if (static_cast<size_t>(n) > capacity) continue;  // not from a host of ours
    Serve(request, static_cast<size_t>(n));
    // Answer inside Serve may have dropped the host, so draining stops.
    if (hostFd_ < 0) break;
  }
}

void ParallelDevice::Run() {
  uint8_t request[vdev::kMaxPacket];
  while (!stop_) {
    const uint64_t now = SimAdapter::NowMs();
    int timeout = 1000;
    bool replug = false;
    {
      std::lock_guard lock(mutex_);
      if (replugAt_ != 0 && now >= replugAt_) {
        replugAt_ = 0;
        replug = true;
      } else if (replugAt_ != 0) {
        // The timeout is capped at 1000 ms and shortened to the replug time; for example, a replug
        // 250 ms away gives 250.
        timeout = static_cast<int>(std::min<uint64_t>(replugAt_ - now, 1000));
      }
    }
    if (replug) adapter_.Replug();

    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {hostFd_, POLLIN, 0}};
    const nfds_t count = hostFd_ >= 0 ? 3 : 2;
    // A failed poll restarts the pass, which also rechecks stop_.
    if (poll(fds, count, timeout) < 0) continue;
    uint64_t drained;
    // The eventfd is non-blocking, so this returns at once when nothing woke the thread.
    [[maybe_unused]] const ssize_t r = read(wakeFd_, &drained, sizeof drained);
    // The host first: one that hung up makes room for the next.
    if (count == 3 && hostFd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ServeHost(request, sizeof request);
    }
    if (fds[1].revents & POLLIN) {
      // Accepts every pending connection, but only one host is served at a time.
      for (int fd; (fd = AcceptHost(listenFd_)) >= 0;) {
        if (hostFd_ >= 0) {
          pollfd p{hostFd_, POLLIN, 0};
          if (poll(&p, 1, 0) > 0) ServeHost(request, sizeof request);
        }
        // A second host gets a single kBusy byte and is closed.
        if (hostFd_ >= 0) {
          const uint8_t busy = vdev::kBusy;
          send(fd, &busy, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          close(fd);
          continue;
        }
        hostFd_ = fd;
        // An adapter that is unplugged at this moment is left to any pending replug.
        if (adapter_.Present()) {  // a new host finds the adapter as after power-up
          adapter_.Unplug();
          adapter_.Replug();
        }
        // Discards an answer left unread by the previous host.
        answerSize_ = 0;
        {
          std::lock_guard lock(mutex_);
          hostPresent_ = true;
        }
        const uint8_t hello = vdev::kDriverHello;
        Answer(&hello, 1);
      }
    }
  }
}

}  // namespace zel::sim
