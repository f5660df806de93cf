/*
 * Writes one disk file through a handle stored as an integer, with -1 meaning closed. Create
 * closes any earlier handle, refuses a directory or reparse point at the name, creates or
 * truncates the file, and keeps the handle only for a disk file. Write loops until every byte is
 * out, and Close runs again safely from the destructor.
 */
#include "platform/output_file.h"

#include "platform/win32/win32.h"

namespace zel::platform {

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Create(const char* path) {
  Close();
  if (path == nullptr || *path == '\0') return false;
  // A reparse point (symbolic link or junction) at the name is refused, not written through.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A device or pipe name can open but is not a disk file, so its handle is closed and Create
  // fails.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool OutputFile::Write(const void* data, size_t size) {
  if (handle_ == -1) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Each call writes at most 1 GiB so the count fits a DWORD; 3 GiB goes out as three writes.
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    // A write that reports zero bytes fails the call rather than looping forever.
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

void OutputFile::Close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace zel::platform
