/*
 * Drives LinkHealth's state from per-frame reports: bad frames start a timed run that a good frame
 * or Reset ends, and a failing link reports recovered only after a row of good frames, where
 * OnTraffic counts as good only while failing.
 */
#include "server/core/link_health.h"

namespace zel {

LinkHealth::Change LinkHealth::OnFrame(bool good, uint32_t nowMs) {
  if (good) {
    badSinceGood_ = 0;
    if (!failing_) return Change::kNone;
    if (++goodInARow_ < kGoodFramesToRecover) return Change::kNone;
    failing_ = false;
    goodInARow_ = 0;
    return Change::kRecovered;
  }
  goodInARow_ = 0;
  if (failing_) return Change::kNone;
  // Post-increment: only the run's first bad frame stamps its start.
  if (badSinceGood_++ == 0) firstBadMs_ = nowMs;
  // A difference, so that the clock's wrap is no jump.
  if (badSinceGood_ < kBadFramesToFail || nowMs - firstBadMs_ < kFailAfterMs) return Change::kNone;
  failing_ = true;
  return Change::kFailing;
}

LinkHealth::Change LinkHealth::OnTraffic(uint32_t nowMs) {
  if (failing_) return OnFrame(true, nowMs);
  return Change::kNone;
}

void LinkHealth::Reset(uint32_t nowMs) {
  firstBadMs_ = nowMs;
  badSinceGood_ = 0;
  goodInARow_ = 0;
  failing_ = false;
}

void LinkHealth::SetFailing() {
  failing_ = true;
  goodInARow_ = 0;
}

}  // namespace zel
