#pragma once
// A text file written once from start to end (the information report). The file is created
// anew, an existing one replaced, with normal attributes; others may read it while it is
// open. A symbolic link (or anything but a regular file) at its name is never followed or
// written through, and on Linux an existing file of another user is never written into:
// Create refuses them.

#include <cstddef>
#include <cstdint>

namespace zel::platform {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates `path` (relative names are taken from the current directory). False
  // when it cannot be created, names a symbolic link, is not a regular file or (Linux)
  // belongs to another user.
  bool Create(const char* path);
  bool IsOpen() const { return handle_ != -1; }
  // Writes all `size` bytes; false on a write error or when not open.
  bool Write(const void* data, size_t size);
  void Close();

 private:
  intptr_t handle_ = -1;  // backend handle (file descriptor or HANDLE)
};

}  // namespace zel::platform
