#pragma once
// AdapterLinkState: what the adapter link keeps beyond one frame and one port. The server
// makes one for its whole life and hands it to its controller's FrameLink, which passes it to
// the message encoder and, through the PortFactory, to the port. The adapter link is one per
// server process, so everything here counts and paces for the process as a whole: across
// every frame, every port the server opens and every thread that writes (all fields are
// atomic). Nothing else in the link keeps state between ports. Tests make a fresh one each.

#include <atomic>
#include <cstdint>

namespace zel {

// The number a J1708 transmit body carries, 0..31 and round again. The controller encodes
// from the timer thread and the worker thread; read-and-advance is one atomic step.
class J1708Sequence {
 public:
  // The number for the next J1708 transmit body; advances the sequence.
  uint8_t Take() {
    uint8_t current = next_.load(std::memory_order_relaxed);
    uint8_t following;
    do {
      following = current >= kLast ? 0 : static_cast<uint8_t>(current + 1);
    } while (!next_.compare_exchange_weak(current, following, std::memory_order_relaxed));
    return current;
  }
  // The number the next J1708 transmit body will carry.
  uint8_t Peek() const { return next_.load(std::memory_order_relaxed); }

  static constexpr uint8_t kLast = 31;

 private:
  std::atomic<uint8_t> next_{0};
};

struct AdapterLinkState {
  // Milliseconds the server's scheduler adds to its regular tick while long J1708 frames go
  // out, 0 at start. The ports write it whenever they write a J1708 transmit frame (record
  // type 0x30); the scheduler reads it when it arms its tick.
  std::atomic<uint32_t> extraTickDelay{0};
  // Stamped into every J1708 transmit body by the encoder.
  J1708Sequence j1708Sequence;
  // Consecutive negative answers of the adapter (the port retransmits, then hands them up).
  std::atomic<uint8_t> nakCount{0};
  // The time (platform::TickCount) before which the next J1708 transmit frame waits; 0: none
  // written yet.
  std::atomic<uint32_t> nextWriteTime{0};
  // Parallel port: the status request after six negative answers is under way.
  std::atomic<bool> resetSent{false};
  // Parallel port: frames written; the first 101 J1708 frames are never paced.
  std::atomic<uint32_t> writeCount{0};
};

// The extraTickDelay for a J1708 transmit frame of `length` bytes: length − 100 beyond 100
// bytes, else 0.   150 -> 50;   90 -> 0
constexpr uint32_t ExtraTickDelayFor(uint32_t length) { return length > 100 ? length - 100 : 0; }

}  // namespace zel
