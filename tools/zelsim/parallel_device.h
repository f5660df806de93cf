#pragma once
// The simulated adapter behind an emulated parallel-port driver (Linux): a socket that
// answers the driver requests of the server's parallel port (write a frame, read its answer,
// control codes; wire format in platform/virtual_devices.h). The adapter must use the
// request-driven answer style: each frame written is answered by one frame that the next
// read returns (0 bytes when the adapter does not answer).
//
// Control codes served: 0xB5F72000 and 0x22001B (the IEEE 1284 device ID; no bytes while the
// adapter is unplugged), 0x22000B (close), and the Windows 9x set: 0x220007 (I/O base, bytes
// 4 and 5; usable at 0x378, 0x278 and 0x3BC), 0x22000F (read), 0x220013 (write). A new host
// finds the adapter as after power-up.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelsim/sim_adapter.h"

namespace zel::sim {

class ParallelDevice {
 public:
  // Listens at `path` (see DeviceSocketPath); null with `error` set when it cannot.
  static std::unique_ptr<ParallelDevice> Listen(SimAdapter& adapter, const std::string& path,
                                                std::string& error);
  // Stops the thread and removes the socket file.
  ~ParallelDevice();
  ParallelDevice(const ParallelDevice&) = delete;
  ParallelDevice& operator=(const ParallelDevice&) = delete;

  const std::string& Path() const { return path_; }
  bool HostConnected() const;

  // The adapter loses power for `offMs` and starts afresh (device ID unreadable meanwhile).
  void ResetCycle(uint32_t offMs);

  struct Write {
    uint64_t ms;  // SimAdapter::NowMs() when it arrived
    std::vector<uint8_t> bytes;
  };
  // The last frames written by the host, oldest first.
  std::vector<Write> Writes() const;
  // The I/O base the last 0x220007 request named (0: none came).
  uint16_t IoBase() const;
  uint32_t DeviceIdRequests() const;

 private:
  ParallelDevice(SimAdapter& adapter) : adapter_(adapter) {}
  void Run();
  void ServeHost(uint8_t* request, size_t capacity);
  void Serve(const uint8_t* request, size_t size);
  void Answer(const uint8_t* packet, size_t size);
  bool WriteFrame(const uint8_t* frame, size_t size);
  size_t ReadAnswer(uint8_t* out, size_t capacity);

  SimAdapter& adapter_;
  std::string path_;
  int listenFd_ = -1;
  int hostFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  bool hostPresent_ = false;
  uint64_t replugAt_ = 0;
  std::deque<Write> writes_;
  uint16_t ioBase_ = 0;
  uint32_t deviceIdRequests_ = 0;

  uint8_t answer_[4096];
  size_t answerSize_ = 0;
};

// The dosdevices name a parallel port name leads to: "lpt1" .. "lpt4" (any case) open the
// driver device "\\.\ZEL1" .. "\\.\ZEL4", that is dosdevices/zel1 .. zel4; any other name
// is its own.
std::string ParallelDriverLinkName(const std::string& name);

}  // namespace zel::sim
