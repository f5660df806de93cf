#pragma once
// The simulated adapter's end of a serial line (Linux): a virtual null-modem socket, or the
// device end of a pseudo-terminal. One thread moves bytes between the host and a SimAdapter.
//
// The device sends one frame at a time and then keeps the line quiet for the frame's time on
// the wire plus `gapMs`; received bus traffic waits meanwhile and goes out gathered into
// batch frames.
//
// Virtual null-modem only:
//  - line speed: bytes pass only while host and device run the same speed (a 16550 clocked
//    for 115200 baud makes 56000 as 57600); otherwise each side receives garbage, as on a
//    real line. The device starts at 9600 baud, answers the line-speed message (SIP 9) at
//    the current speed and then changes to the one asked for (no faster than maxBaud). The
//    host dropping RTS brings the device back to 9600 baud.
//  - carrier detect follows the adapter being plugged in, unless a fault holds it off.
//  - a new host finds the adapter as after power-up.
// A pseudo-terminal has no modem lines and no line speed: bytes always pass, carrier faults
// have no effect there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelsim/sim_adapter.h"

namespace zel::sim {

struct SerialDeviceOptions {
  // Quiet time after each frame sent to the host, beyond the frame's own time on the wire.
  uint32_t gapMs = 15;
  // The fastest line speed the adapter agrees to.
  uint32_t maxBaud = 115200;
  // Frames take their time on the wire at the line speed; false: a line without speed (only
  // the gap separates frames), for load tests.
  bool wireTime = true;
};

class SerialDevice {
 public:
  // A virtual null-modem listening at `path` (see DeviceSocketPath). Null with `error` set
  // when the socket cannot be made.
  static std::unique_ptr<SerialDevice> NullModem(SimAdapter& adapter, const std::string& path,
                                                 const SerialDeviceOptions& options,
                                                 std::string& error);
  // A pseudo-terminal; Path() is the tty the host opens.
  static std::unique_ptr<SerialDevice> Pty(SimAdapter& adapter, const SerialDeviceOptions& options,
                                           std::string& error);
  // Stops the thread; removes the socket file.
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // The socket path, or the pseudo-terminal's tty.
  const std::string& Path() const { return path_; }
  bool IsPty() const { return pty_; }
  bool HostConnected() const;

  // ---- Faults -------------------------------------------------------------------------
  // Holds carrier detect off (false) or lets it follow the adapter again (true).
  void SetCarrier(bool on);
  // Carrier detect off for `ms`, then back.
  void Flicker(uint32_t ms);
  // Sends 4100 bytes that never end a frame.
  void SendOverlong();
  // Sends `bytes` as they are, in one piece, as the next thing on the line (several frames
  // back to back, a frame cut short, ...).
  void SendRaw(const std::vector<uint8_t>& bytes);
  // The adapter loses power for `offMs` (carrier off, forgets links and filters) and starts
  // afresh.
  void ResetCycle(uint32_t offMs);

  // ---- Observation --------------------------------------------------------------------
  struct Arrival {
    uint64_t ms;  // SimAdapter::NowMs() when the bytes arrived
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point at{};  // the same moment, finer
  };
  // The last packets of bytes from the host (oldest first), as they arrived on the line
  // (garbled when the speeds differed).
  std::vector<Arrival> Arrivals() const;
  // The last frames sent to the host (oldest first) and when their last byte left, for
  // timing the host's side from outside.
  struct Departure {
    std::chrono::steady_clock::time_point at;
    std::vector<uint8_t> bytes;
  };
  std::vector<Departure> Departures() const;
  uint32_t HostBaud() const;
  uint32_t DeviceBaud() const;
  // Modem lines as the device last sent them.
  uint32_t ModemLines() const;
  uint64_t GarbledBytes() const;
  // Times the host dropped RTS (each brought the device back to 9600 baud).
  uint32_t RtsDrops() const;

 private:
  SerialDevice(SimAdapter& adapter, const SerialDeviceOptions& options);
  void Run();
  void Wake();
  void AcceptHosts();
  void DropHost();
  void ReadHost();
  void HostBytes(const uint8_t* bytes, size_t count);
  void HostSettings(uint32_t baud, bool rts);
  // Puts `bytes` on the line; false when the host took them not within a second or is gone.
  bool SendData(const uint8_t* bytes, size_t count);
  void SendModem(uint32_t lines);
  bool Connected() const { return hostFd_ >= 0; }
  uint32_t CurrentModem(uint64_t now) const;
  bool SpeedsMatch() const;
  // Under `mutex_`: when the two ends run at different speeds, points `bytes` at what the
  // receiver samples instead (written to `out`) and answers its count; else answers `count`.
  size_t GarbleOnMismatch(bool fromHost, const uint8_t*& bytes, size_t count, uint8_t* out,
                          size_t capacity);

  // sentModem_ before the first modem packet to a host.
  static constexpr uint32_t kModemNotSent = 0xFFFFFFFFu;

  SimAdapter& adapter_;
  const SerialDeviceOptions options_;
  std::string path_;
  bool pty_ = false;
  int listenFd_ = -1;
  int hostFd_ = -1;  // connected host, or the pseudo-terminal's master
  int wakeFd_ = -1;

  mutable std::mutex mutex_;  // guards what other threads set or read
  bool carrierHeldOff_ = false;
  uint64_t carrierOffUntil_ = 0;
  uint64_t replugAt_ = 0;
  bool overlongPending_ = false;
  std::vector<uint8_t> rawPending_;
  uint32_t hostBaud_ = 9600;
  uint32_t deviceBaud_ = 9600;
  bool hostRts_ = false;
  uint32_t sentModem_ = kModemNotSent;
  uint64_t garbled_ = 0;
  uint32_t rtsDrops_ = 0;
  bool hostPresent_ = false;
  std::deque<Arrival> arrivals_;
  std::deque<Departure> departures_;

  uint64_t nextSendAt_ = 0;
  uint64_t answerNotBefore_ = 0;
  uint32_t garbleSeed_ = 0x2545F491u;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The line speed a UART clocked for 115200 baud actually runs when asked for `baud`.
uint32_t EffectiveBaud(uint32_t baud);

}  // namespace zel::sim
