// The parallel-port driver on Linux: requests to the emulated driver of the simulated
// adapter over a UNIX SOCK_SEQPACKET socket (wire format in virtual_devices.h). Must contain
// only generic Linux code.
//
// One request is in flight at a time (a mutex orders the callers), so every answer belongs
// to the request just sent. An emulated driver that does not answer within the time-out is
// taken as gone: the connection is dropped and every later request fails.

#include "platform/parallel_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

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

constexpr int kAnswerTimeoutMs = 3000;
constexpr uint64_t kReconnectMs = 250;

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Connects to the emulated driver at `path`: the peer must run as this user and greet its
// one host. An invalid descriptor when it does not.
UniqueFd Connect(const std::string& path) {
  UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  UniqueFd pathFd;
  std::string target = path;
  if (target.size() >= sizeof address.sun_path) {
    pathFd.Reset(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!pathFd.Valid()) return {};
    target = "/proc/self/fd/" + std::to_string(pathFd.Get());
  }
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  if (RetryOnEintr([&] {
        return connect(sock.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      }) != 0) {
    return {};
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(sock.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
    return {};
  }
  // The driver greets its one host; another host is told it is busy.
  pollfd p{sock.Get(), POLLIN, 0};
  if (RetryOnEintr([&] { return poll(&p, 1, kAnswerTimeoutMs); }) <= 0) return {};
  uint8_t greeting[16];
  const ssize_t n = RetryOnEintr([&] { return recv(sock.Get(), greeting, sizeof greeting, 0); });
  if (n < 1 || greeting[0] != vdev::kDriverHello) return {};
  return sock;
}

struct Driver {
  UniqueFd fd;
  std::string path;
  uint64_t nextReconnectAt = 0;
  std::mutex mutex;

  // A driver that went away (the simulator ended) may be back: looked for now and then.
  bool Reconnect() {
    const uint64_t now = NowMs();
    if (now < nextReconnectAt) return false;
    nextReconnectAt = now + kReconnectMs;
    fd = Connect(path);
    return fd.Valid();
  }

  // Sends `request` and receives its answer of kind `answerKind` into `answer`; answers the
  // answer's size, or -1 when the driver is gone.
  ssize_t Transact(const uint8_t* request, size_t size, uint8_t answerKind, uint8_t* answer,
                   size_t capacity) {
    if (!fd.Valid() && !Reconnect()) return -1;
    const ssize_t sent = RetryOnEintr([&] { return send(fd.Get(), request, size, MSG_NOSIGNAL); });
    if (sent != static_cast<ssize_t>(size)) {
      fd.Reset();
      return -1;
    }
    for (;;) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (RetryOnEintr([&] { return poll(&p, 1, kAnswerTimeoutMs); }) <= 0) {
        fd.Reset();
        return -1;
      }
      const ssize_t n = RetryOnEintr([&] { return recv(fd.Get(), answer, capacity, MSG_TRUNC); });
      if (n <= 0 || static_cast<size_t>(n) > capacity) {
        fd.Reset();
        return -1;
      }
      if (answer[0] == answerKind) return n;
      // Anything else (a greeting repeated) is not the answer; wait on.
    }
  }
};

Driver* D(void* impl) { return static_cast<Driver*>(impl); }

}  // namespace

ParallelDriver::~ParallelDriver() { Close(); }

bool ParallelDriver::Open(const char* deviceName) {
  if (impl_ != nullptr) return false;
  const std::string path = ResolvePortPath(deviceName);
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  UniqueFd sock = Connect(path);
  if (!sock.Valid()) return false;
  auto* driver = new Driver;
  driver->fd = std::move(sock);
  driver->path = path;
  impl_ = driver;
  return true;
}

void ParallelDriver::Close() {
  delete D(impl_);
  impl_ = nullptr;
}

bool ParallelDriver::Control(uint32_t code, const void* in, uint32_t inSize, void* out,
                             uint32_t outSize, uint32_t& bytesReturned) {
  bytesReturned = 0;
  Driver* driver = D(impl_);
  if (driver == nullptr || inSize > vdev::kMaxDriverData) return false;
  if (outSize > vdev::kMaxDriverData) outSize = vdev::kMaxDriverData;
  uint8_t request[vdev::kMaxPacket];
  request[0] = vdev::kDriverControl;
  vdev::PutLe32(request + 1, code);
  vdev::PutLe32(request + 5, outSize);
  if (inSize > 0 && in != nullptr) std::memcpy(request + 9, in, inSize);
  uint8_t answer[vdev::kMaxPacket];
  std::lock_guard lock(driver->mutex);
  const ssize_t n = driver->Transact(request, 9 + (in != nullptr ? inSize : 0),
                                     vdev::kDriverControlDone, answer, sizeof answer);
  if (n < 6) return false;
  const uint32_t returned = vdev::GetLe32(answer + 2);
  const size_t carried = static_cast<size_t>(n) - 6;
  // Never more than the caller's buffer, whatever the driver claims.
  const uint32_t copied = static_cast<uint32_t>(carried < outSize ? carried : outSize);
  if (out != nullptr && copied > 0) std::memcpy(out, answer + 6, copied);
  bytesReturned = out != nullptr && returned > copied ? copied : returned;
  return answer[1] != 0;
}

bool ParallelDriver::Read(void* buffer, uint32_t capacity, uint32_t& bytesRead) {
  bytesRead = 0;
  Driver* driver = D(impl_);
  if (driver == nullptr) return false;
  if (capacity > vdev::kMaxDriverData) capacity = vdev::kMaxDriverData;
  uint8_t request[5] = {vdev::kDriverRead};
  vdev::PutLe32(request + 1, capacity);
  uint8_t answer[vdev::kMaxPacket];
  std::lock_guard lock(driver->mutex);
  const ssize_t n =
      driver->Transact(request, sizeof request, vdev::kDriverReadDone, answer, sizeof answer);
  if (n < 2) return false;
  const size_t carried = static_cast<size_t>(n) - 2;
  bytesRead = static_cast<uint32_t>(carried < capacity ? carried : capacity);
  std::memcpy(buffer, answer + 2, bytesRead);
  return answer[1] != 0;
}

bool ParallelDriver::Write(const void* bytes, uint32_t count, uint32_t& bytesWritten) {
  bytesWritten = 0;
  Driver* driver = D(impl_);
  if (driver == nullptr || count > vdev::kMaxDriverData) return false;
  uint8_t request[vdev::kMaxPacket];
  request[0] = vdev::kDriverWrite;
  std::memcpy(request + 1, bytes, count);
  uint8_t answer[16];
  std::lock_guard lock(driver->mutex);
  const ssize_t n =
      driver->Transact(request, 1 + count, vdev::kDriverWriteDone, answer, sizeof answer);
  if (n < 6) return false;
  const uint32_t written = vdev::GetLe32(answer + 2);
  bytesWritten = written < count ? written : count;
  return answer[1] != 0;
}

}  // namespace zel::platform
