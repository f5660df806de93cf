#pragma once
// IsoTpChannel: the ISO-TP engine of one "ISO15765" client, without I/O or clock of its own.
// It keeps the client's flow-control entries (which identifiers it answers a First Frame on,
// with which block size and STmin) and filters, segments the client's sends (one at a time,
// later ones queued) and reassembles what arrives for it (one reception per flow-control
// entry). What it does goes out through a ChannelOutput; time comes in as `now`
// (microseconds of a steady clock) with every call, and NextDeadline tells when OnTime must
// be called next.
//
// Errors never pass in silence: a send always ends in one confirmation (N_OK or the N_*
// code), a reception that fails ends in one receive-error indication (common/iso15765.h).
// Time-outs are ISO 15765-2's defaults (N_As, N_Bs, N_Cr 1000 ms); at most kMaxWaits Wait
// flow controls in a row are taken.

#include <cstdint>

#include "common/iso15765.h"
#include "server/core/isotp/isotp_frames.h"

namespace zel::isotp {

using Micros = uint64_t;

// The addressing of one message: CAN type, identifier, address byte.
struct Address {
  uint8_t type = 0;
  uint32_t id = 0;
  uint8_t ext = 0;
};

struct Timing {
  uint32_t nAsUs = 1000000;  // a frame of ours on the bus
  uint32_t nBsUs = 1000000;  // the receiver's Flow Control
  uint32_t nCrUs = 1000000;  // the sender's next Consecutive Frame
};
inline constexpr uint8_t kMaxWaits = 10;

class ChannelOutput {
 public:
  virtual ~ChannelOutput() = default;
  // Puts `frame` on the bus. `flowControl`: one of the channel's own Flow Controls, whose
  // confirmation is not waited for. False when the link refused it (then no confirmation
  // comes, and the send runs into N_As).
  virtual bool SendFrame(const CanFrame& frame, bool flowControl) = 0;
  // An indication for the client (`echo`: the echo of its own message after a good send).
  virtual void Indicate(uint8_t indication, const Address& address, const uint8_t* data,
                        uint32_t length, bool echo) = 0;
  // The client's send that carried `notifyId` is over (its confirmation is indicated).
  virtual void SendFinished(uint32_t notifyId) = 0;
};

class IsoTpChannel {
 public:
  static constexpr int kMaxFlowControls = 16;
  static constexpr int kMaxFilters = 32;
  static constexpr int kQueuedSends = 4;

  IsoTpChannel() { Reset(); }
  IsoTpChannel(const IsoTpChannel&) = delete;
  IsoTpChannel& operator=(const IsoTpChannel&) = delete;

  // As after connect: no flow-control entries, no filters, every message discarded.
  void Reset();

  // Command 34: adds 15-byte entries (an entry for the same incoming identifier and address
  // replaces the old one). 0, or 161 when the table would overflow (nothing added).
  int16_t AddFlowControls(const uint8_t* data, uint32_t length);
  // Command 35: forgets every entry; receptions under way end (N_ERROR).
  void ClearFlowControls(ChannelOutput& out);
  // Command 9: adds 11-byte filter entries. 0, or 161 when full (nothing added).
  int16_t AddFilters(const uint8_t* data, uint32_t length);
  // Commands 3 and 17.
  void SetPassAll();
  void SetDiscardAll();

  // A client's message (common/iso15765.h layout) to send.
  void Send(const uint8_t* message, uint32_t length, uint32_t notifyId, ChannelOutput& out,
            Micros now);
  // A CAN frame from the bus.
  void OnFrame(const CanFrame& frame, ChannelOutput& out, Micros now);
  // The adapter confirmed the last data frame the channel sent.
  void OnConfirmed(ChannelOutput& out, Micros now);
  // Time-outs and separation times due at `now`.
  void OnTime(ChannelOutput& out, Micros now);
  // When OnTime is due next; 0 when nothing waits.
  Micros NextDeadline() const;

  void SetTiming(const Timing& timing) { timing_ = timing; }

 private:
  struct FlowControlEntry {
    uint8_t type;
    uint32_t inId;
    uint8_t inExt;
    uint32_t outId;
    uint8_t outExt;
    uint8_t blockSize;
    uint8_t stmin;
    uint16_t stminTx;
  };
  struct FilterEntry {
    uint8_t type;
    uint32_t mask;
    uint8_t extMask;
    uint32_t header;
    uint8_t extHeader;
  };
  enum class TxState : uint8_t {
    kIdle,
    kWaitConfirmLast,         // SF or last CF on its way
    kWaitConfirmFirst,        // FF on its way
    kWaitConfirmConsecutive,  // a CF on its way, more to come
    kWaitFlowControl,
    kWaitSeparation,          // STmin before the next CF
  };
  struct TxSession {
    TxState state = TxState::kIdle;
    Address target;
    int fc = -1;
    uint32_t length = 0;
    uint32_t offset = 0;
    uint8_t sequence = 0;
    uint8_t blockSize = 0;
    uint8_t blockLeft = 0;
    uint32_t stminUs = 0;
    uint8_t waits = 0;
    uint32_t notifyId = 0;
    Micros deadline = 0;
    uint8_t data[iso15765::kMaxDataLength] = {};
  };
  struct RxSession {
    bool active = false;
    Address source;
    uint32_t length = 0;
    uint32_t received = 0;
    uint8_t sequence = 0;
    uint8_t blockCount = 0;
    Micros deadline = 0;
    uint8_t data[iso15765::kMaxDataLength] = {};
  };
  struct QueuedSend {
    uint32_t length = 0;
    uint32_t notifyId = 0;
    uint8_t message[iso15765::kMaxMessageSize] = {};
  };
  enum class FilterMode : uint8_t { kDiscardAll, kPassAll, kList };

  bool Passes(const Address& address) const;
  int FlowControlFor(const CanFrame& frame) const;
  void OnEntryPdu(int fc, const CanFrame& frame, const Pdu& pdu, ChannelOutput& out, Micros now);
  void OnUnmatchedFrame(const CanFrame& frame, ChannelOutput& out);
  void OnFlowControl(const Pdu& pdu, ChannelOutput& out, Micros now);
  void SendFlowControl(const FlowControlEntry& e, uint8_t status, ChannelOutput& out);
  void Start(const uint8_t* message, uint32_t length, uint32_t notifyId, ChannelOutput& out,
             Micros now);
  void SendNextConsecutive(ChannelOutput& out, Micros now);
  void Finish(uint8_t result, ChannelOutput& out, Micros now);
  void RxError(RxSession& s, uint8_t code, ChannelOutput& out);

  Timing timing_;
  FlowControlEntry flowControls_[kMaxFlowControls] = {};
  int flowControlCount_ = 0;
  FilterEntry filters_[kMaxFilters] = {};
  int filterCount_ = 0;
  FilterMode filterMode_ = FilterMode::kDiscardAll;
  TxSession tx_;
  RxSession rx_[kMaxFlowControls];
  QueuedSend queue_[kQueuedSends];
  int queueHead_ = 0;
  int queueCount_ = 0;
};

}  // namespace zel::isotp
