#pragma once
// SimEcu: a simulated UDS ECU on the simulator's virtual CAN bus. It takes the tester's
// requests on its request identifier with ISO-TP (its own codec, apart from the server's, so
// that tests compare two implementations), answers them through UdsEcu on its response
// identifier, sends its own Flow Control for segmented requests and obeys the tester's Flow
// Control (block size, STmin including the 100-900 us codes) for segmented responses.
// Normal addressing, 11-bit (7E0 / 7E8) or 29-bit normal fixed (18DA00F1 / 18DAF100).
// Frames are padded to 8 bytes with AA.
//
// ISO-TP faults, each for the next transfer it concerns, then cleared: a Consecutive Frame
// left out, one with a wrong sequence number, a First Frame not answered, Consecutive Frames
// sent slowly, Wait frames before the Flow Control, a Flow Control "overflow"; and an ECU
// that answers nothing at all until told otherwise.
//
// Threads: the adapter's tap hands frames over (OnBus); everything else runs on the ECU's own
// thread, which puts its frames on the bus with SimAdapter::Receive.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelsim/bus_message.h"
#include "zelsim/sim_adapter.h"
#include "zelsim/uds_ecu.h"

namespace zel::sim {

struct EcuAddressing {
  bool extended = false;
  uint32_t requestId = 0x7E0;
  uint32_t responseId = 0x7E8;
};

// "7E0:7E8" or "18DA00F1:18DAF100" (8 hex digits: 29-bit). False when malformed.
bool ParseEcuAddressing(const std::string& text, EcuAddressing& addressing);

class SimEcu {
 public:
  SimEcu(SimAdapter& adapter, const EcuAddressing& addressing);
  ~SimEcu();
  SimEcu(const SimEcu&) = delete;
  SimEcu& operator=(const SimEcu&) = delete;

  UdsEcu& Uds() { return uds_; }
  const EcuAddressing& Addressing() const { return addressing_; }

  // The Flow Control the ECU answers a segmented request with (default BS 0, STmin 0).
  void SetFlowControl(uint8_t blockSize, uint8_t stmin);
  // Faults (see the file comment). `n` counts Consecutive Frames of the response from 1.
  void DropConsecutive(int n);
  void WrongSequence(int n);
  void NoFlowControl();
  void SlowConsecutive(uint32_t gapMs);
  void WaitFrames(int count);
  void Overflow();
  void SetSilent(bool silent);

  // A frame the ECU took on its request identifier, with when it took it (steady clock, us).
  struct Seen {
    uint64_t atUs;
    std::vector<uint8_t> data;
  };
  std::vector<Seen> SeenFrames() const;
  // The frames it put on the bus, with when it put them there.
  std::vector<Seen> SentFrames() const;
  // The complete requests it received, oldest first.
  std::vector<std::vector<uint8_t>> Requests() const;

 private:
  enum class TxState : uint8_t { kIdle, kWaitFlowControl, kSending };

  void OnBus(const BusMessage& message);
  void Run();
  void HandleFrame(const std::vector<uint8_t>& d, uint64_t now);
  void HandleRequest(const std::vector<uint8_t>& request, uint64_t now);
  void SendConsecutive(uint64_t now);
  void Queue(std::vector<uint8_t> data);
  void QueueFlowControl(uint8_t status);
  static uint64_t NowUs();

  SimAdapter& adapter_;
  const EcuAddressing addressing_;
  UdsEcu uds_;
  int tapId_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> inbox_;
  std::vector<std::vector<uint8_t>> outbox_;
  std::vector<Seen> seen_;
  std::vector<Seen> sent_;
  std::vector<std::vector<uint8_t>> requests_;

  uint8_t blockSize_ = 0;
  uint8_t stmin_ = 0;
  // Faults.
  int dropCf_ = 0;
  int wrongSnCf_ = 0;
  bool noFlowControl_ = false;
  uint32_t cfGapMs_ = 0;
  int waitFrames_ = 0;
  bool overflow_ = false;
  bool silent_ = false;

  // Reception of a segmented request.
  bool rxActive_ = false;
  std::vector<uint8_t> rx_;
  uint32_t rxLength_ = 0;
  uint8_t rxSequence_ = 0;
  uint8_t rxBlockCount_ = 0;
  uint64_t rxDeadline_ = 0;
  int pendingWaits_ = 0;
  uint64_t nextWaitUs_ = 0;

  // Transmission of a segmented response.
  TxState tx_ = TxState::kIdle;
  std::vector<uint8_t> response_;
  size_t txOffset_ = 0;
  uint8_t txSequence_ = 0;
  int cfIndex_ = 0;
  uint8_t txBlockSize_ = 0;
  uint8_t txBlockLeft_ = 0;
  uint64_t txGapUs_ = 0;
  uint64_t txNextUs_ = 0;
  uint64_t txDeadline_ = 0;

  std::thread thread_;
};

}  // namespace zel::sim
