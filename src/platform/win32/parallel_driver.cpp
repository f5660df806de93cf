// The parallel-port driver on Windows: the driver's device opened with CreateFileA, control
// codes through DeviceIoControl, frames through synchronous ReadFile and WriteFile.

#include "platform/parallel_driver.h"

#include <mutex>
#include <new>
#include <string>

#include "platform/port_names.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

struct Driver {
  win32::UniqueHandle file;
  std::mutex mutex;  // one request at a time, in the order they come
};

Driver* D(void* impl) { return static_cast<Driver*>(impl); }

// A virtual device of Windows 9x (".VXD") is loaded by creating it, and unloaded again when
// its handle closes.
bool IsVirtualDevice(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return tail == ".VXD";
}

}  // namespace

ParallelDriver::~ParallelDriver() { Close(); }

bool ParallelDriver::Open(const char* deviceName) {
  if (impl_ != nullptr) return false;
  const std::string path = ResolvePortPath(deviceName);
  if (path.empty()) return false;
  const bool vxd = IsVirtualDevice(path);
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  vxd ? CREATE_NEW : OPEN_EXISTING, vxd ? FILE_FLAG_DELETE_ON_CLOSE : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  auto* driver = new (std::nothrow) Driver;
  if (driver == nullptr) {
    CloseHandle(h);
    return false;
  }
  driver->file.Reset(h);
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
  if (driver == nullptr) return false;
  std::lock_guard lock(driver->mutex);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(driver->file.Get(), code, const_cast<void*>(in), inSize, out, outSize,
                            &returned, nullptr);
  bytesReturned = returned;
  return ok != 0;
}

bool ParallelDriver::Read(void* buffer, uint32_t capacity, uint32_t& bytesRead) {
  bytesRead = 0;
  Driver* driver = D(impl_);
  if (driver == nullptr) return false;
  std::lock_guard lock(driver->mutex);
  DWORD n = 0;
  BOOL ok = ReadFile(driver->file.Get(), buffer, capacity, &n, nullptr);
  bytesRead = n;
  return ok != 0;
}

bool ParallelDriver::Write(const void* bytes, uint32_t count, uint32_t& bytesWritten) {
  bytesWritten = 0;
  Driver* driver = D(impl_);
  if (driver == nullptr) return false;
  std::lock_guard lock(driver->mutex);
  DWORD n = 0;
  BOOL ok = WriteFile(driver->file.Get(), bytes, count, &n, nullptr);
  bytesWritten = n;
  return ok != 0;
}

}  // namespace zel::platform
