#pragma once
// LinkHealth: tells a broken adapter link from a quiet one by what the link carries. While
// clients are connected the server polls the adapter after every answer, so a working link
// carries good frames every few milliseconds even when the bus is silent. A link on which
// every frame is bad (negative answers, checksum failures, frames cut short or overlong) is
// as useless to the clients as a pulled cable; LinkHealth reports it failing once bad frames
// have kept coming for kFailAfterMs (at least kBadFramesToFail of them) without a good one
// between them, and recovered after kGoodFramesToRecover good frames in a row. The time is
// counted from the first bad frame, not from the last good one: a pause without any frame
// (no client, nothing asked) is no sign of a broken link.
//
// Frames of vehicle traffic alone (batches, received messages, transmit confirmations) come
// from the adapter of its own accord, answering none of the frames the server sends: they
// do not end a run of bad frames (an adapter that refuses every request while the bus keeps
// it busy is failing), but once the link is failing they count toward its recovery as good
// frames do.
//
// Worked example (ms): good at 0; bad at 100, 300, 650 -> Failing at 650 (550 ms of bad
// frames only); good, good, good at 700, 705, 710 -> Recovered at 710. Good at 0; bad at 100;
// traffic at 200, 400; bad at 650 -> Failing at 650.
//
// Pure logic on the times given; one thread calls it (the port's receiving thread).

#include <cstdint>

namespace zel {

class LinkHealth {
 public:
  static constexpr uint32_t kFailAfterMs = 500;
  static constexpr uint32_t kBadFramesToFail = 2;
  static constexpr uint32_t kGoodFramesToRecover = 3;

  enum class Change : uint8_t { kNone, kFailing, kRecovered };

  // One frame from the adapter at `nowMs` (a millisecond clock that may wrap): good or bad.
  Change OnFrame(bool good, uint32_t nowMs);
  // One frame carrying vehicle traffic only, at `nowMs`.
  Change OnTraffic(uint32_t nowMs);
  // Forgets the history: the link is taken as healthy from `nowMs` on (a new port, or the
  // adapter reported lost or present by the port itself).
  void Reset(uint32_t nowMs);
  // Takes the link as failing again (a reconfiguration after a recovery failed): the next
  // kGoodFramesToRecover good frames report it recovered once more.
  void SetFailing();
  bool Failing() const { return failing_; }

 private:
  uint32_t firstBadMs_ = 0;  // the first bad frame since the last good one
  uint32_t badSinceGood_ = 0;
  uint32_t goodInARow_ = 0;
  bool failing_ = false;
};

}  // namespace zel
