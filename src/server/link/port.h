#pragma once
// The byte transport between FrameChannel and the adapter: the parallel port or the serial
// port. The port name chooses the class (SelectPortKind): a name that contains "LPT" anywhere
// (case-sensitive) is a parallel port, every other name a serial port. A port knows the layer
// above it only as the RawFrameSink it hands received frames to.
//
// Contract of the six operations, met by every implementation:
//  - Open: called once, by the FrameChannel constructor. kOpen (2): the port's threads run
//    and received frames flow to the sink's OnBytes. Any other status: the device is
//    closed again and no thread runs. A port whose name did not fit (nameFits_ false) answers
//    kNotFound without touching any device.
//  - Close: stops the threads, closes the device, clears the link; harmless when closed.
//    Destructors of implementations call it when the device is open.
//  - Write(bytes, length): 0 when closed, the adapter is not present or eight frames already
//    wait; otherwise the bytes (at most 4096) are queued behind the frames not yet sent, the
//    writer is woken and `length` is returned at once: the frame is queued, not yet sent.
//    Frames go out in the order written. Write also forgets a reply not yet taken.
//  - ReadReply(buffer, capacity): waits up to 1000 ms for a frame received in reply mode;
//    0 on time-out; 0 when the frame is larger than capacity (the frame is kept for a later
//    call); otherwise copies the raw frame (escaping and end marker in place), forgets it
//    and returns its size.
//  - SetReplyMode(on): while on, received frames go to ReadReply, not to OnBytes.
//  - Redetect: when the adapter is present, re-enables the link, clears reply mode and
//    reports the adapter present (0B 02 F3 10 03) through OnBytes; otherwise nothing.
// Besides received frames, ports hand the sink their own link-status reports: 0B 00 F5 10 03
// adapter lost, 0B 02 F3 10 03 adapter present, and 0B 03 F2 10 03 adapter in doubt (its
// presence signal dropped too briefly to count as a loss, but it may have been reset).
// Open, Close, Write, ReadReply, SetReplyMode and Redetect run on the controller's threads;
// OnBytes is called on the port's own receiving thread.

#include <cstdint>
#include <memory>

#include "common/result_codes.h"
#include "server/link/adapter_link_state.h"
#include "server/link/raw_frame_sink.h"

namespace zel {

// Status values of Port::Open.
struct PortStatus {
  static constexpr int16_t kOpen = 2;  // open, adapter detected, threads running
  // device open but no adapter detected
  static constexpr int16_t kNoAdapter = ERR_HARDWARE_NOT_RESPONDING;
  // serial port already open, or held by another process or user
  static constexpr int16_t kInUse = ERR_PORT_IN_USE;
  // serial port exists but this user may not open it
  static constexpr int16_t kAccessDenied = ERR_PORT_ACCESS_DENIED;
  // no such port, or its driver failed
  static constexpr int16_t kNotFound = ERR_PORT_NOT_VALID;
  // serial adapter does not agree a line speed
  static constexpr int16_t kNoLineSpeed = ERR_ADAPTER_NOT_RESPONDING;
};

enum class PortKind : uint8_t { kParallel, kSerial };

// The port class for a port name: kParallel when "LPT" occurs anywhere in it.
PortKind SelectPortKind(const char* portName);

class Port {
 public:
  virtual ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  virtual int16_t Open() = 0;
  virtual void Close() = 0;
  virtual int32_t ReadReply(uint8_t* buffer, uint32_t capacity) = 0;
  virtual int32_t Write(const uint8_t* bytes, int32_t length) = 0;
  virtual void SetReplyMode(bool on) = 0;
  virtual void Redetect() = 0;

  // The device part of the name after SplitName, else the whole name as given.
  const char* Name() const { return name_; }

 protected:
  // Copies the port name into nameBuffer_. A name of more than 19 characters does not fit:
  // nameBuffer_ stays empty and nameFits_ is false, so that Open refuses it (kNotFound)
  // rather than opening a device whose name was cut.
  Port(RawFrameSink& sink, const char* portName);

  // Splits nameBuffer_ in place at ',' (leading commas skipped): name_ becomes the first
  // token; answers the second token, or null when there is none.
  const char* SplitName();

  static constexpr int kNameBufferSize = 20;
  char nameBuffer_[kNameBufferSize] = {};
  const char* name_ = nameBuffer_;
  bool nameFits_ = false;
  // Where received frames and the port's own reports go.
  RawFrameSink& sink_;
};

// Makes the port for a FrameChannel. Tests substitute their own ports through it.
class PortFactory {
 public:
  virtual ~PortFactory() = default;
  // The port of `kind` that hands its frames to `sink`, not yet opened; null when none can be
  // made. `state`: the link's state, for ports that count or pace across frames.
  virtual std::unique_ptr<Port> Create(PortKind kind, RawFrameSink& sink, AdapterLinkState& state,
                                       const char* portName) = 0;
};

// The factory of the server: ParallelPort for kParallel, SerialPort for kSerial.
PortFactory& SystemPortFactory();

}  // namespace zel
