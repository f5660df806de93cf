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
// Negative answers are counted, frames written counted and J1708 transmit frames paced in the
// AdapterLinkState.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/event.h"
#include "platform/os_version.h"
#include "platform/parallel_driver.h"
#include "platform/thread.h"
#include "server/link/adapter_link_state.h"
#include "server/link/message_catalogue.h"
#include "server/link/port.h"
#include "server/link/port_queues.h"

namespace zel {

class ParallelPort final : public Port {
 public:
  // Splits the name at ','; a parameter starting "0x" or "0X" gives ioBase from its hex
  // digits (other characters skipped), any other parameter makes it 0.
  ParallelPort(RawFrameSink& sink, AdapterLinkState& state, const char* portName);
  // The same on the operating-system family `version` describes, for tests of either path.
  ParallelPort(RawFrameSink& sink, AdapterLinkState& state, const char* portName,
               const platform::OsVersion& version);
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

  uint16_t IoBase() const { return ioBase_; }
  // The driver device Open used (after "LPTn" became "\\.\ZELn").
  const char* DeviceName() const { return name_; }

  static constexpr uint32_t kPreWriteDelayMs = 2;
  static constexpr uint32_t kPostWriteDelayMs = 3;

 private:
  bool DeviceIdCheck();
  bool WriteStep(const uint8_t* frame, uint32_t length);
  bool ReadStep();
  void IoThread();
  void MonitorThread();

  AdapterLinkState& state_;
  platform::OsVersion version_;
  bool onNt4_ = false;
  bool onNt5_ = false;
  bool onWin9x_ = false;
  uint16_t ioBase_ = 0x378;
  bool isOpen_ = false;
  platform::ParallelDriver driver_;

  // The frames waiting to be written, oldest first (the I/O thread writes one per turn), and
  // the answer read in reply mode and not yet taken by ReadReply.
  PortQueues queues_;

  uint8_t readBuffer_[kFrameBufferSize];
  std::atomic<uint32_t> bytesReceived_{0};

  std::atomic<uint32_t> linkEnabled_{0};
  std::atomic<bool> replyMode_{false};
  std::atomic<bool> downloadPacing_{false};

  platform::Event writeRequest_;
  platform::Event stopIo_;
  platform::Event linkTrouble_;
  platform::Event stopMonitor_;
  platform::Thread ioThread_;
  platform::Thread monitorThread_;
};

}  // namespace zel
