#include "platform/output_file.h"

#include "platform/posix/posix.h"

namespace zel::platform {

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Create(const char* path) {
  Close();
  if (path == nullptr || *path == '\0') return false;
  // O_NOFOLLOW refuses a link planted at the name; O_NONBLOCK keeps a FIFO there from
  // blocking the open. Truncation waits until the file is known to be a regular one of ours.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  // A file that someone else made (in a shared directory) is never written into: its owner
  // could read the report.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, 0);
  handle_ = fd;
  return true;
}

bool OutputFile::Write(const void* data, size_t size) {
  if (handle_ == -1) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(static_cast<int>(handle_), bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void OutputFile::Close() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace zel::platform
