#pragma once
// The port for an adapter on a serial line ("COM1", "COM3,57600"; the parameter is the line
// speed, 115200 when absent). Open detects the adapter by carrier detect and agrees the line
// speed with it through SIP message 9; then a writer thread sends queued frames and an
// event thread collects received frames one at a time, retransmits a frame the adapter
// answered negatively (up to five times; traffic the adapter sends meanwhile does not end the
// run of negative answers), and reports the adapter lost and present as
// carrier detect drops and returns (changes shorter than 150 ms are ignored; a drop that the
// port, on a machine too busy to run it in time, could only look at again after 300 ms or
// more counts as a loss, whatever it lasted).
//
// Line speeds (parameter -> UART speed, speed code of SIP message 9, frame collection wait):
//   19200 -> 19200, 1, 1050 ms    38400 -> 38400, 2, 500 ms    57600 -> 56000, 3, 360 ms
//   115200 -> 115200, 4, 180 ms   anything else -> 9600 after an RTS pulse, 0, 2000 ms
//
// Frames the port makes up itself and hands to FrameChannel::OnBytes:
//   0B 00 F5 10 03  adapter lost        0B 02 F3 10 03  adapter present
//   0E FF F3 10 03  a frame that did not end within 4096 bytes, or that stalled
//   0B 03 F2 10 03  carrier detect dropped and returned within 150 ms: the adapter may have
//                   been unplugged and plugged in again (not a loss; the controller checks)
// A frame is handed up as soon as its end marker is in (the collection follows the escaping,
// so a data byte 03 after an escaped 10 10 does not end it); bytes that follow it in the same
// read start the next frame. Only a frame that stalls waits out the inter-character interval
// (a batch frame whose header announces bytes still missing waits up to the collection wait).
// The exchange with the adapter is half-duplex: a frame is written only while none is being
// collected. The sink's OnBytes runs on the event thread.
// Negative answers are counted and J1708 transmit frames paced in the AdapterLinkState.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "platform/serial_line.h"
#include "platform/thread.h"
#include "server/link/adapter_link_state.h"
#include "server/link/frame_collector.h"
#include "server/link/message_catalogue.h"
#include "server/link/port.h"
#include "server/link/port_queues.h"

namespace zel {

class SerialPort final : public Port {
 public:
  // Splits the name at ',' and takes the line speed from the parameter (read as a signed
  // decimal number after leading blanks; 0 when it does not begin with one).
  SerialPort(RawFrameSink& sink, AdapterLinkState& state, const char* portName);
  // Closes the port when it is open.
  ~SerialPort() override;

  // kOpen: carrier detect on, threads running, speed agreed. kInUse: already open, or the
  // device held by another. kAccessDenied: this user may not open the device. kNotFound: no such port (or a name longer than
  // 19 characters). kNoAdapter: carrier detect off. kNoLineSpeed: the adapter did not answer
  // one of the three line-speed probes. On any status but kOpen the line is closed again.
  int16_t Open() override;
  void Close() override;
  int32_t ReadReply(uint8_t* buffer, uint32_t capacity) override;
  int32_t Write(const uint8_t* bytes, int32_t length) override;
  // Also resynchronises the line speed with the adapter when called while reply mode is
  // clear (the adapter may have fallen back to 9600 baud).
  void SetReplyMode(bool on) override;
  void Redetect() override;

  uint32_t BaudRate() const { return baudRate_; }
  uint32_t ReplyTimeout() const { return replyTimeout_; }

  // The line-speed table above.
  static uint32_t UartSpeedFor(uint32_t baudRate);
  static uint8_t SpeedCodeFor(uint32_t baudRate);
  static uint32_t ReplyTimeoutFor(uint32_t baudRate);

 private:
  void SetLineSpeed();
  bool Probe();
  bool Resync();
  // Reports a change of the modem lines; `carrierChanged`: the line noted a change of carrier
  // detect since the events were last armed (it may have changed back since), which it also
  // finds itself when its own look at the lines takes the change in. Arms them.
  void CheckModem(bool carrierChanged);
  bool ReadFrame();
  // Takes ioMutex_ and sends the waiting frame.
  void WriteStep();
  // Sends the waiting frame; the caller holds ioMutex_.
  void SendWaitingFrame();
  void WriterThread();
  void EventThread();
  bool HandUpNegative();
  void PurgeLine(bool receive, bool transmit);
  bool HasStagedBytes();

  AdapterLinkState& state_;
  uint32_t baudRate_ = 115200;
  uint32_t replyTimeout_ = 180;
  std::atomic<uint32_t> lastModemStatus_{0};
  std::atomic<uint32_t> linkEnabled_{0};
  std::atomic<bool> replyMode_{false};
  std::atomic<uint32_t> nakStreak_{0};
  bool isOpen_ = false;

  platform::SerialLine line_;

  // The frames waiting to be written, oldest first (a retransmission sends the frame the
  // adapter refused again, ahead of the frames behind it), and the frames received in reply
  // mode and not yet taken by ReadReply, oldest first: traffic that arrives after a reply does
  // not replace it.
  PortQueues queues_;

  // The frame being collected (event thread only, under ioMutex_).
  uint8_t readBuffer_[kFrameBufferSize];
  uint32_t bytesReceived_ = 0;
  FrameCollector collector_;
  // Bytes read from the line and not yet collected: the start of the next frame (event
  // thread only). A purge of the receive side, from any thread, drops them too: it counts
  // purges_, and the event thread drops what it read before the count changed.
  uint8_t staged_[kFrameBufferSize];
  uint32_t stagedStart_ = 0;
  uint32_t stagedEnd_ = 0;
  std::atomic<uint32_t> purges_{0};
  uint32_t purgesSeen_ = 0;

  // Held by the writer for a whole write and by the event thread while it handles an event.
  std::mutex ioMutex_;
  platform::Event writeRequest_;
  platform::Event stopWriter_;
  std::atomic<bool> stopEvents_{false};
  platform::Thread writer_;
  platform::Thread eventThread_;
  // The event thread holds ioMutex_ while it hands frames up, so a short write it makes itself
  // (from the sink) goes out at once without taking the mutex again: Write tells that thread
  // by its id.
  std::atomic<std::thread::id> eventThreadId_{};
};

}  // namespace zel
