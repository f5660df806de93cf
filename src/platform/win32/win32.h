#pragma once
// The one place where the Windows backend takes <windows.h>, plus the few helpers every
// backend file uses. Must contain only Windows API code; nothing above src/platform includes
// this file.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// After <windows.h>, which it needs; WIN32_LEAN_AND_MEAN leaves it out.
#include <mmsystem.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zel::platform::win32 {

// Owns a kernel handle; closes it on destruction. Null and INVALID_HANDLE_VALUE both mean
// "none", so the same class serves CreateFileA (fails with INVALID_HANDLE_VALUE) and the
// object creators (fail with null). Move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : handle_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) ::CloseHandle(handle_);
    handle_ = h;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Names of kernel objects that both backends take alike: not empty, at most 255 characters,
// no '/' or '\' (a backslash would select a kernel namespace), not starting with '.'. The
// Linux store has the same rule, so a name never works on one platform only.
constexpr size_t kMaxObjectName = 255;
inline bool ValidObjectName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t length = std::strlen(name);
  if (length > kMaxObjectName) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

// A window handle as the portable layer carries it (32 bits) and as the system takes it. Window
// handles have 32 significant bits on 64-bit Windows too, and are sign-extended when widened.
inline HWND ToHwnd(uint32_t window) {
  return reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<int32_t>(window)));
}
inline uint32_t FromHwnd(HWND window) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
}

}  // namespace zel::platform::win32
