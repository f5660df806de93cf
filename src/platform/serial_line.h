#pragma once
// A serial line as the serial port drives it: the part of the Windows communications API
// that the port uses (open, line settings, RTS, modem status, comm events, reads with an
// inter-character interval, writes, purges), in a portable form.
//
// Behind a port name ("COM1", or anything the port names of this platform resolve) stands a
// tty or, on Linux, a virtual null-modem to the simulated adapter. A tty without modem lines
// (a pseudo-terminal) reports CTS, DSR and carrier detect on, for good.
//
// Threads: WaitEvent and Read may run on one thread while Write runs on another and the
// other operations on a third; Open and Close run while no other call is in progress.

#include <cstdint>

namespace zel::platform {

// Modem lines, as GetCommModemStatus reports them.
inline constexpr uint32_t kModemCts = 0x10;
inline constexpr uint32_t kModemDsr = 0x20;
inline constexpr uint32_t kModemRing = 0x40;
inline constexpr uint32_t kModemRlsd = 0x80;  // carrier detect

// Comm events WaitEvent reports (the EV_ bits of the same names).
inline constexpr uint32_t kLineEventRxChar = 0x01;  // bytes are waiting to be read
inline constexpr uint32_t kLineEventRlsd = 0x20;    // carrier detect changed

enum class SerialOpenResult : uint8_t {
  kOpened,
  kAccessDenied,  // the device exists, but this user may not open it
  kNotFound,      // no such port
  kInUse,         // another open line, process or user holds the device
  kFailed,        // anything else (not a serial device, no answer from a virtual line)
};

enum class LineIo : uint8_t {
  kDone,         // the call did what it says (a read may still bring 0 bytes: see Read)
  kTimedOut,     // nothing happened within the time asked
  kInterrupted,  // Interrupt was called
  kFailed,       // the device reported an error
};

class SerialLine {
 public:
  SerialLine() = default;
  // Closes the line.
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Opens the port for reading and writing, not shared: a second open of the same device,
  // in this or another process, answers kInUse while this one is open. Buffers start empty.
  SerialOpenResult Open(const char* portName);
  bool IsOpen() const { return impl_ != nullptr; }
  void Close();

  // 8 data bits, no parity, one stop bit, binary, no flow control; RTS and DTR as given.
  // A speed the device cannot be set to answers false. 56000 baud runs at 57600, as on a
  // UART clocked for 115200 (divisor 2).
  bool Configure(uint32_t baudRate, bool rtsOn, bool dtrOn);
  // EscapeCommFunction(SETRTS / CLRRTS).
  bool SetRts(bool on);
  // The modem lines (kModem* bits); false when they cannot be read.
  bool ModemStatus(uint32_t& status);

  // How long Read goes on waiting for a further byte once it has one (ReadIntervalTimeout).
  void SetReadInterval(uint32_t ms);

  // Starts watching for comm events afresh (SetCommMask): forgets the carrier changes seen
  // so far.
  void ArmEvents();
  // Waits up to `timeoutMs` (0xFFFFFFFF: without limit) for a comm event. kDone with
  // `events` set: bytes are waiting (kLineEventRxChar) and/or carrier detect changed since
  // ArmEvents (kLineEventRlsd, also when it has changed back since) or differs from what
  // ModemStatus last answered (a change is never lost between a look at the modem lines and
  // ArmEvents). kTimedOut with events 0.
  LineIo WaitEvent(uint32_t timeoutMs, uint32_t& events);

  // Reads into `buffer`: waits up to `firstByteMs` for a first byte (kTimedOut, count 0, when
  // none comes), then goes on taking bytes until none arrives for the read interval or
  // `capacity` bytes are in. kDone with count 0: the other end hung up (the read brought
  // nothing).
  LineIo Read(uint8_t* buffer, uint32_t capacity, uint32_t firstByteMs, uint32_t& count);
  // Reads what has arrived: waits up to `firstByteMs` for a first byte (kTimedOut, count 0,
  // when none comes), then returns at once with the bytes received so far, up to `capacity`,
  // without waiting for the line to go quiet. kDone with count 0: the other end hung up.
  LineIo ReadAvailable(uint8_t* buffer, uint32_t capacity, uint32_t firstByteMs, uint32_t& count);
  // Sends `count` bytes; kDone once all are handed to the device (`written` tells how many
  // were before a failure or interruption).
  LineIo Write(const uint8_t* bytes, uint32_t count, uint32_t& written);
  // Discards received bytes not yet read (receive) and bytes not yet sent (transmit).
  void Purge(bool receive, bool transmit);

  // Makes WaitEvent, Read and Write return kInterrupted at once, now and until Close.
  void Interrupt();

 private:
  void* impl_ = nullptr;  // backend state
};

}  // namespace zel::platform
