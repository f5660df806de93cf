#pragma once
// The port for an adapter on a parallel port ("LPT1" .. "LPT4", or any name containing
// "LPT"; on Windows 9x a parameter "0x..." gives the I/O base, 0x378 when absent). The port
// hardware is run by a driver: on the NT family "\\.\ZEL1" .. "\\.\ZEL4" (LPTn) or the name
// itself, on Windows 9x the virtual device "\\.\RUZUVE.VXD".
//
// The adapter is identified by its IEEE 1284 device ID, which must begin with
// "MANUFACTURER:ZELCOM" or "MANUFACTURER:ZELOEM". One I/O thread writes each queued frame and
// reads the adapter's answer (strictly one after the other, with fixed pauses), retransmits a
// frame answered negatively (five times, 50 to 250 ms apart), and after the sixth negative
// answer asks for the adapter status once: an answer with no link open means the adapter
// was reset, reported as lost and present at once. A monitor thread reports the adapter lost
// when a frame cannot be written or answered, and present again once the device ID reads
// back twice 50 ms apart.
//
// Frames the port makes up itself and hands to FrameChannel::OnBytes:
//   0B 00 F5 10 03  adapter lost        0B 02 F3 10 03  adapter present
//   0E b cs 10 03   an answer that did not end in 10 03 (b its first byte)
//     answer 41 .. without its end  -> 0E 41 B1 10 03

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/event.h"
#include "platform/os_version.h"
#include "platform/parallel_driver.h"
#include "platform/thread.h"
#include "server/link/message_catalogue.h"
#include "server/link/port.h"
#include "server/link/frame_queue.h"

namespace zel {

class ParallelPort final : public Port {
 public:
  // Splits the name at ','; a parameter starting "0x" or "0X" gives ioBase from its hex
  // digits (other characters skipped), any other parameter makes it 0.
  ParallelPort(FrameChannel& channel, const char* portName);
  // The same on the operating-system family `version` describes, for tests of either path.
  ParallelPort(FrameChannel& channel, const char* portName, const platform::OsVersion& version);
  // Closes the port when it is open.
  ~ParallelPort() override;

  // kOpen: driver open, adapter identified, threads running. kNotFound: the driver is
  // missing or refused (also ioBase 0 on Windows 9x, or a name longer than 19 characters).
  // kNoAdapter: no device ID with an accepted manufacturer.
  int16_t Open() override;
  void Close() override;
  int32_t ReadReply(uint8_t* buffer, uint32_t capacity) override;
  int32_t Write(const uint8_t* bytes, int32_t length) override;
  void SetReplyMode(bool on) override;
  void Redetect() override;

  uint16_t IoBase() const { return ioBase; }
  // The driver device Open used (after "LPTn" became "\\.\ZELn").
  const char* DeviceName() const { return name; }
  // Frames written by every parallel port of this process: the first 101 J1708 frames are
  // never paced.
  static uint32_t FramesWritten();

  static constexpr uint32_t kPreWriteDelayMs = 2;
  static constexpr uint32_t kPostWriteDelayMs = 3;

 private:
  bool DeviceIdCheck();
  bool WriteStep(const uint8_t* frame, uint32_t length);
  bool ReadStep();
  void IoThread();
  void MonitorThread();
  void StoreReply();

  platform::OsVersion version;
  bool onNt4 = false;
  bool onNt5 = false;
  bool onWin9x = false;
  uint16_t ioBase = 0x378;
  bool isOpen = false;
  platform::ParallelDriver driver;

  // Frames waiting to be written, oldest first; the I/O thread writes one per turn.
  FrameQueue writeQueue;

  uint8_t readBuffer[kFrameBufferSize];
  std::atomic<uint32_t> bytesReceived{0};

  std::mutex replyLock;
  uint8_t replyBuffer[kFrameBufferSize];
  uint32_t replySize = 0;

  std::atomic<uint32_t> linkEnabled{0};
  std::atomic<bool> replyMode{false};
  std::atomic<bool> downloadPacing{false};

  platform::Event writeRequest;
  platform::Event stopIo;
  platform::Event replyReady;
  platform::Event linkTrouble;
  platform::Event stopMonitor;
  platform::Thread ioThread;
  platform::Thread monitorThread;
};

}  // namespace zel
