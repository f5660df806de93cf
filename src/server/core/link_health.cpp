#include "server/core/link_health.h"

namespace zel {

LinkHealth::Change LinkHealth::OnFrame(bool good, uint32_t nowMs) {
  if (good) {
    badSinceGood = 0;
    if (!failing) return Change::kNone;
    if (++goodInARow < kGoodFramesToRecover) return Change::kNone;
    failing = false;
    goodInARow = 0;
    return Change::kRecovered;
  }
  goodInARow = 0;
  if (failing) return Change::kNone;
  if (badSinceGood++ == 0) firstBadMs = nowMs;
  // A difference, so that the clock's wrap is no jump.
  if (badSinceGood < kBadFramesToFail || nowMs - firstBadMs < kFailAfterMs) return Change::kNone;
  failing = true;
  return Change::kFailing;
}

LinkHealth::Change LinkHealth::OnTraffic(uint32_t nowMs) {
  if (failing) return OnFrame(true, nowMs);
  return Change::kNone;
}

void LinkHealth::Reset(uint32_t nowMs) {
  firstBadMs = nowMs;
  badSinceGood = 0;
  goodInARow = 0;
  failing = false;
}

void LinkHealth::SetFailing() {
  failing = true;
  goodInARow = 0;
}

}  // namespace zel
