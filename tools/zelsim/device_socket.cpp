/*
 * Places, binds and accepts the simulator's Unix seqpacket device sockets, and links device names
 * into a prefix's dosdevices directory. ListenDeviceSocket removes a stale socket file before
 * binding. AcceptHost filters each connection by the peer's user. RemoveDeviceSocket undoes what
 * DeviceSocketPath placed, including the runtime directory once it is empty.
 */
#include "zelsim/device_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/virtual_devices.h"

namespace zel::sim {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  address = {};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the longest accepted path is one byte shorter
  // than the array; the copy below includes the NUL.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "socket path empty or longer than " + std::to_string(sizeof address.sun_path - 1) +
            " characters: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string DeviceSocketPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string directory = platform::VirtualDeviceDirectory();
  if (directory.empty()) return {};
  // The name is joined without a separator, so the directory string carries its own trailing '/'.
  // RemoveDeviceSocket hands the directory back in the same form.
  return directory + name;
}

int ListenDeviceSocket(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return -1;
  struct stat st {};
  // lstat is used so that a symbolic link at the path counts as another kind of file and is not
  // followed.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    // A successful connect means a listener is behind the file. A refused one marks the file
    // stale, and it is unlinked so the bind below can reuse the path.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      error = path + " is in use by another simulator";
      return -1;
    }
    unlink(path.c_str());
  }
  // The socket is non-blocking so that AcceptHost can answer -1 at once when no host is pending.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Bound with no access for others from the first moment, whatever the umask.
  const mode_t old = umask(0177);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // errno is saved at once so the message reports bind's own error.
  const int bindError = errno;
  umask(old);
  // The backlog holds up to 4 pending hosts.
  if (bound != 0 || listen(fd, 4) != 0) {
    error = "bind " + path + ": " + std::strerror(bound != 0 ? bindError : errno);
    close(fd);
    return -1;
  }
  return fd;
}

int AcceptHost(int listenFd) {
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return -1;
  ucred peer{};
  socklen_t size = sizeof peer;
  // The peer must run as the effective user; any other peer, or a failure to read its credentials,
  // closes the connection.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

bool LinkDosDevice(const std::string& name, const std::string& target, std::string& error,
                   std::string* replaced) {
  const std::string prefix = platform::PrefixDirectory();
  if (prefix.empty()) {
    error = "no prefix directory (set ZEL_PREFIX or HOME)";
    return false;
  }
  std::string lower;
  // Lower-casing covers ASCII letters only; all other bytes pass through unchanged.
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.empty() || lower.find('/') != std::string::npos || lower == "." || lower == "..") {
    error = "not a device name: " + name;
    return false;
  }
  // A failure here is ignored; a missing prefix shows up in the error from the dosdevices mkdir
  // below.
  mkdir(prefix.c_str(), 0700);
  const std::string dir = prefix + "/dosdevices";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "mkdir " + dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string link = dir + "/" + lower;
  struct stat st {};
  // Only an existing symbolic link is replaced. readlink does not add a NUL, so its count n is
  // used, and an empty or failed read leaves `replaced` untouched.
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = link + " exists and is not a symbolic link";
      return false;
    }
    if (replaced != nullptr) {
      char old[4096];
      const ssize_t n = readlink(link.c_str(), old, sizeof old - 1);
      if (n > 0) replaced->assign(old, static_cast<size_t>(n));
    }
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    error = "symlink " + link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void RemoveDeviceSocket(const std::string& path) {
  unlink(path.c_str());
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // The directory is passed with its trailing '/', the form DeviceSocketPath joins names to.
    platform::RemoveVirtualDeviceDirectoryWhenEmpty(path.substr(0, slash + 1));
  }
}

}  // namespace zel::sim
