#pragma once
// The simulated adapter: the device side of the frame protocol with a virtual bus behind it.
// It answers what the server relies on (status, versions, bus status, serial numbers, the
// four information areas, CAN bit timing, datalink open and close, one filter set per
// protocol, download mode and firmware records), confirms every transmitted vehicle message
// with a 0x15 record in order, and sends received bus traffic in 0x0D batch frames.
//
// Transports plug in through a byte interface:
//  - a stream transport (serial line, virtual null-modem, in-process port) writes the host's
//    bytes into FromHost in any pieces and sends what TakeToHost gives, one frame at a time
//    (a line transport paces them: see SerialDeviceOptions::gapMs);
//  - a request-driven transport (parallel-port driver: one frame written, one answer read)
//    calls Exchange with each frame and returns its answer.
// Both watch Present() (carrier detect, device ID) and are woken by the host listener when
// frames are ready or the adapter comes or goes.
//
// Thread-safe: one mutex guards the state; the listener is called without it held.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelsim/adapter_filter.h"
#include "zelsim/bus_message.h"
#include "zelsim/candump.h"
#include "zelsim/device_framing.h"
#include "zelsim/device_records.h"
#include "zelsim/j1939_ecu.h"
#include "zelsim/j1939_network.h"

namespace zel::sim {

enum class AnswerStyle : uint8_t {
  // Answers go out as soon as they are made; traffic follows whenever the transport takes
  // it. A status query (SIP 5) is answered with the plain acknowledgement 0x0A.
  kStreaming,
  // Exchange answers each frame with exactly one frame: the request's own answer, or, for
  // requests without one (transmits, status queries), a batch of waiting records, or 0x0A.
  kRequestDriven,
};

// What the adapter reports about itself.
struct AdapterIdentity {
  uint8_t bootVersion[2] = {1, 4};
  uint8_t applicationVersion[2] = {2, 26};
  uint8_t hardwareVersion[2] = {3, 1};
  uint8_t serialNumber[4] = {0x00, 0x12, 0xAB, 0xFF};                           // SIP 0x18
  uint8_t dateSerial[10] = {'2', '0', '2', '4', '0', '6', '1', '1', '0', '7'};  // SIP 0x1A
  uint8_t command512Reply[16] = {'Z', 'E', 'L', 'S', 'I', 'M', ' ', '0',
                                 '0', '0', '0', '0', '0', '0', '0', '1'};  // SIP 0x13
  // Low nibble: serial link state (1 present and working); high nibble: CAN link state
  // (3 error active).
  uint8_t busStatus = 0x31;
  // Information areas: J1708, J1939, Kind4, CAN (answers to 0x34, 0x24, 0x44, 0x65).
  uint8_t info[4][32] = {};
  // IEEE 1284 device ID for the parallel transport.
  std::string deviceId = "MANUFACTURER:ZELCOM;COMMAND SET:ZEL;MODEL:ZELSIM;";
};

struct SimOptions {
  AnswerStyle style = AnswerStyle::kStreaming;
  RecordOptions records;
  // Received records held for the host; beyond it received traffic is dropped (counted).
  // Transmit confirmations are never dropped.
  size_t maxPendingRecords = 65536;
  // Transmitted messages kept for Transmitted(); older ones are forgotten.
  size_t transmitLogSize = 4096;
};

enum class UartLink : uint8_t { kClosed, kJ1708, kKind4 };
enum class CanLink : uint8_t { kClosed, kJ1939, kCan };

struct AdapterSnapshot {
  UartLink uart = UartLink::kClosed;
  CanLink can = CanLink::kClosed;
  bool canExtended = false;  // CAN link takes 29-bit identifiers
  bool canStandard = false;  // CAN link takes 11-bit identifiers
  uint8_t canBitTiming[2] = {};
  bool j1939Packetizing = false;
  uint8_t protectedAddress = 0xFE;
  bool downloadMode = false;
  uint32_t firmwareRecords = 0;
  uint8_t lineSpeedCode = 0;
  struct Filter {
    bool passAll = false;
    size_t entries = 0;
  } filters[4];  // J1708, J1939, Kind4, CAN
};

struct SimStats {
  uint64_t framesFromHost = 0;      // complete frames with a good checksum
  uint64_t badFramesFromHost = 0;   // bad checksum or overlong
  uint64_t negativeAnswers = 0;     // 0x0E answers sent
  uint64_t confirmations = 0;       // 0x15 records queued
  uint64_t trafficRecords = 0;      // received messages queued for the host
  uint64_t trafficFiltered = 0;     // bus messages for a closed link or refused by filters
  uint64_t trafficDropped = 0;      // bus messages lost: unplugged, stalled, queue full or
                                    // a frame the transport could not deliver
  uint64_t framesToHost = 0;        // frames handed to the transport
  uint64_t batchFramesToHost = 0;   // of which batch frames
  uint64_t malformedTransmits = 0;  // confirmed, but counts or checksum were wrong
};

struct TransmitLogEntry {
  BusMessage message;
  uint8_t sequence = 0;  // J1708
  bool wellFormed = false;
  bool linkOpen = false;  // false: confirmed but not put on the bus
};

class SimAdapter {
 public:
  explicit SimAdapter(const SimOptions& options = {}, const AdapterIdentity& identity = {});
  ~SimAdapter();
  SimAdapter(const SimAdapter&) = delete;
  SimAdapter& operator=(const SimAdapter&) = delete;

  // ---- Host side --------------------------------------------------------------------
  // Bytes from the host, in any pieces (kStreaming). Answers are queued for TakeToHost.
  void FromHost(const uint8_t* bytes, size_t count);
  // The next frame for the host (escaped, end marker included) into `out`; 0 when none.
  // Answers come before traffic. *speedCodeAfter (when given) is the line-speed code the
  // line must switch to once this frame is sent, or -1.
  size_t TakeToHost(uint8_t* out, size_t capacity, int* speedCodeAfter = nullptr);
  bool HasToHost() const;
  // The transport could not deliver the frame TakeToHost gave last (the host stopped taking
  // bytes or went away): the received bus messages it carried count as dropped.
  void LastFrameLost();
  // One frame in, its one answer out (kRequestDriven); 0 when the adapter does not answer
  // (absent or stalled) or the bytes are not one frame.
  size_t Exchange(const uint8_t* frame, size_t count, uint8_t* answer, size_t capacity);
  // Called (from whichever thread caused it) when frames became ready for the host or the
  // adapter came or went. Set it before traffic flows; it must not call back into Exchange.
  void SetHostListener(std::function<void()> listener);
  // The adapter is plugged in: carrier detect on, device ID readable.
  bool Present() const;
  // The line-speed code agreed last through SIP 9 (0 at power-up: 9600 baud).
  uint8_t LineSpeedCode() const;
  std::string DeviceId() const;
  // A delay transports wait before each answer (slow-adapter fault); 0 normally.
  uint32_t AnswerDelayMs() const;

  // ---- Bus ----------------------------------------------------------------------------
  // A message appears on the bus now; the adapter takes it when its link is open and its
  // filters pass it.
  void Receive(const BusMessage& message);
  // Repeats `message` every periodMs from startMs on, `count` times (0: without end).
  void AddGenerator(const BusMessage& message, uint32_t periodMs, uint32_t count, uint64_t startMs);
  void ClearGenerators();
  // Replays candump frames with their own spacing, divided by `speed`, starting at startMs;
  // speed 0 puts every frame on the bus at the first Tick at or after startMs.
  void Replay(std::vector<CandumpFrame> frames, double speed, uint64_t startMs);
  bool ReplayDone() const;
  // Runs generators and replay up to nowMs (any clock, as long as it is the same one).
  void Tick(uint64_t nowMs);
  // Runs Tick on an own thread every millisecond, on the steady clock (NowMs).
  void Start();
  void Stop();
  static uint64_t NowMs();

  // Bus taps (the simulated ECUs' hook): `tap` sees every message the host has the adapter
  // put on the bus, on the thread that handles the host's frame and with the adapter's lock
  // held, so it must only take note (never call back into the adapter). Answers an id for
  // RemoveBusTap.
  int AddBusTap(std::function<void(const BusMessage&)> tap);
  void RemoveBusTap(int id);

  // ---- Faults -------------------------------------------------------------------------
  // The next `count` host frames are answered with a negative record and not acted on.
  void FailNextRequests(uint32_t count);
  // The next `count` frames to the host carry a wrong checksum.
  void CorruptNextFrames(uint32_t count);
  // The next `count` frames to the host lose their end marker.
  void TruncateNextFrames(uint32_t count);
  // A stalled adapter takes nothing and answers nothing; bus traffic is lost meanwhile.
  void SetStalled(bool stalled);
  void SetAnswerDelay(uint32_t ms);
  // Pulls the adapter off the line: it forgets its links, filters and queued frames. After
  // Replug it starts afresh, as after power-up.
  void Unplug();
  void Replug();
  // A faulty adapter answers every host frame of record type `type` with a negative record,
  // also after a replug, until this is cleared.
  void SetRefused(uint8_t type, bool refused);
  // Another node holds `address` on the J1939 bus: a protect-address request (0x2A) for it
  // is answered 06 2A aa (the claim was refused) instead of the plain acknowledgement.
  void SetAddressTaken(uint8_t address, bool taken);

  // ---- J1939 bus (j1939_network.h) ----------------------------------------------------
  // A simulated ECU joins the bus (it claims its address at the next Tick).
  void AddJ1939Ecu(const J1939EcuConfig& config);
  // A node holding `address` with `name` joins the bus: the adapter's claim of that address
  // is decided against it by NAME (see J1939Network).
  void AddJ1939Contender(uint8_t address, uint64_t name);
  // Frames the adapter put on the J1939 bus (single frames, transport-protocol frames, its
  // address claims), oldest first, and how many in all.
  std::vector<J1939Frame> J1939SentFrames() const;
  uint64_t J1939SentCount() const;
  // Whole messages the simulated node at `address` received.
  std::vector<J1939Message> J1939NodeReceived(uint8_t address) const;
  // The adapter's open transport-protocol sessions and its transport counters.
  size_t J1939Sessions() const;
  J1939TransportStats J1939TransportCounters() const;

  // ---- Observation --------------------------------------------------------------------
  std::vector<TransmitLogEntry> Transmitted() const;
  // Bodies (without checksum) of the last frames taken from the host with a good checksum,
  // oldest first; as many as the transmit log keeps.
  std::vector<std::vector<uint8_t>> HostFrames() const;
  uint64_t TransmittedCount() const;
  AdapterSnapshot Snapshot() const;
  SimStats Stats() const;

 private:
  struct Answer {
    uint8_t body[64];
    size_t size = 0;  // 0: the request has no answer of its own
    int speedCodeAfter = -1;
  };
  struct OutFrame {
    std::vector<uint8_t> bytes;
    int speedCodeAfter = -1;
  };

  void ResetDevice();
  void HandleFrame(const uint8_t* body, size_t length, Answer& answer);
  void HandleSip(const uint8_t* body, size_t length, Answer& answer);
  void HandleOpen(const uint8_t* body, size_t length, Answer& answer);
  void HandleFilter(const uint8_t* body, size_t length, Answer& answer);
  void HandleTransmit(const uint8_t* body, size_t length, Answer& answer);
  void HandleFirmware(const uint8_t* body, size_t length, Answer& answer);
  void ReceiveLocked(const BusMessage& message);
  // What the adapter takes from the bus once the J1939 bus has had its share.
  void TakeFromBus(const BusMessage& message);
  // J1939 bus hooks (j1939_network.h): a frame from outside, a client's transmit, and what
  // the adapter made of the round. False when the message is none of the J1939 bus's.
  bool PutOnJ1939Bus(const BusMessage& message);
  void TransmitOnJ1939Bus(const BusMessage& message);
  void TakeJ1939Output(const J1939BusOutput& out);
  void QueueRecord(const uint8_t* record, size_t size, bool confirmation);
  size_t BuildBatch(uint8_t* out, size_t capacity);
  size_t FinishFrame(const uint8_t* body, size_t length, uint8_t* out, size_t capacity);
  void QueueAnswer(const Answer& answer);
  void Notify();

  static void SetAnswer(Answer& answer, std::initializer_list<uint8_t> bytes);
  static void Negative(Answer& answer, uint8_t firstByte);

  const SimOptions options_;
  const AdapterIdentity identity_;

  mutable std::mutex mutex_;
  std::function<void()> listener_;
  HostFrameCollector collector_;

  bool present_ = true;
  bool stalled_ = false;
  uint32_t answerDelayMs_ = 0;
  uint32_t failRequests_ = 0;
  uint32_t corruptFrames_ = 0;
  uint32_t truncateFrames_ = 0;
  AdapterSnapshot state_;
  AdapterFilter filters_[4] = {AdapterFilter(1), AdapterFilter(7), AdapterFilter(2),
                               AdapterFilter(9)};
  std::deque<OutFrame> answers_;              // single frames, oldest first
  std::deque<std::vector<uint8_t>> pending_;  // records for batch frames, oldest first
  size_t pendingTraffic_ = 0;
  size_t lastFrameTraffic_ = 0;  // received messages in the frame TakeToHost gave last
  SimStats stats_;
  std::deque<TransmitLogEntry> transmitLog_;
  std::deque<std::vector<uint8_t>> hostFrames_;
  std::array<bool, 256> takenAddresses_{};
  std::array<bool, 256> refusedTypes_{};
  uint64_t transmitCount_ = 0;

  struct Generator {
    BusMessage message;
    uint32_t periodMs;
    uint32_t remaining;  // 0: without end
    bool endless;
    uint64_t nextMs;
  };
  std::vector<Generator> generators_;
  std::vector<CandumpFrame> replayFrames_;
  size_t replayNext_ = 0;
  double replaySpeed_ = 0;
  uint64_t replayStartMs_ = 0;

  std::vector<std::pair<int, std::function<void(const BusMessage&)>>> busTaps_;
  int nextTapId_ = 1;
  J1939Network j1939_;
  uint64_t lastTickMs_ = 0;  // the clock of the J1939 bus: the latest Tick's

  std::thread runner_;
  std::condition_variable runnerWake_;
  bool runnerStop_ = false;
};

}  // namespace zel::sim
