#pragma once
// The parallel-port driver as the parallel port uses it: a device opened by name, control
// codes with input and output buffers (DeviceIoControl), and synchronous reads and writes
// (ReadFile, WriteFile). On Linux the driver is emulated by the simulated adapter behind a
// socket that the port name leads to ("\\.\ZEL1" opens dosdevices/zel1).
//
// Every operation may be called from several threads at once; requests are handed to the
// driver one at a time, in the order they come.

#include <cstdint>

namespace zel::platform {

class ParallelDriver {
 public:
  ParallelDriver() = default;
  // Closes the driver.
  ~ParallelDriver();
  ParallelDriver(const ParallelDriver&) = delete;
  ParallelDriver& operator=(const ParallelDriver&) = delete;

  // Opens the driver device for reading and writing, not shared. False when there is no
  // such device, it refused, or another opener holds it.
  bool Open(const char* deviceName);
  bool IsOpen() const { return impl_ != nullptr; }
  void Close();

  // Sends control `code` with `inSize` input bytes; up to `outSize` bytes of output land in
  // `out`. True when the driver reports success; `bytesReturned` is its output count.
  bool Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
               uint32_t& bytesReturned);
  // Reads up to `capacity` bytes: the adapter's answer to the frame written before.
  bool Read(void* buffer, uint32_t capacity, uint32_t& bytesRead);
  // Writes one frame.
  bool Write(const void* bytes, uint32_t count, uint32_t& bytesWritten);

 private:
  void* impl_ = nullptr;  // backend state
};

}  // namespace zel::platform
