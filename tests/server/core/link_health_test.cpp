// LinkHealth on its own: when a run of bad frames makes a link failing, and when good frames
// make it recovered, on given times.

#include "server/core/link_health.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel {
namespace {

using Change = LinkHealth::Change;

struct Step {
  bool good;
  uint32_t ms;
  Change expected;
};

TEST(LinkHealthTest, FailsOnlyAfterBadFramesWithoutAGoodOneAndRecoversAfterGoodOnes) {
  const Change n = Change::kNone;
  struct Case {
    const char* what;
    uint32_t startMs;
    std::vector<Step> steps;
  } cases[] = {
      {"the worked example", 0,
       {{true, 0, n}, {false, 100, n}, {false, 300, n}, {false, 650, Change::kFailing},
        {true, 700, n}, {true, 705, n}, {true, 710, Change::kRecovered}}},
      {"one bad frame, however long ago the last good one", 0, {{false, 5000, n}}},
      {"a pause without frames before the bad ones does not count", 0,
       {{true, 0, n}, {false, 5000, n}, {false, 5100, n}, {false, 5400, n}}},
      {"bad frames close together are not yet a failure", 1000,
       {{false, 1100, n}, {false, 1200, n}, {false, 1300, n}}},
      {"a good frame between bad ones starts the count again", 0,
       {{false, 400, n}, {true, 450, n}, {false, 600, n}, {false, 900, n},
        {false, 1099, n}, {false, 1100, Change::kFailing}}},
      {"failing is reported once", 0,
       {{false, 500, n}, {false, 1000, Change::kFailing}, {false, 1100, n}, {false, 5000, n}}},
      {"a bad frame among the good ones delays recovery", 0,
       {{false, 100, n}, {false, 600, Change::kFailing}, {true, 610, n}, {true, 620, n},
        {false, 630, n}, {true, 640, n}, {true, 650, n}, {true, 660, Change::kRecovered}}},
      {"across the wrap of the clock", 0xFFFFFF00u,
       {{false, 0xFFFFFF80u, n}, {false, 0x00000100u, n}, {false, 0x00000180u, Change::kFailing}}},
  };
  for (const Case& c : cases) {
    LinkHealth health;
    health.Reset(c.startMs);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(health.OnFrame(s.good, s.ms), s.expected) << c.what << ", step " << i;
    }
  }
}

TEST(LinkHealthTest, SetFailingWaitsForGoodFramesOnceMore) {
  LinkHealth health;
  health.Reset(0);
  EXPECT_EQ(health.OnFrame(true, 10), Change::kNone);
  health.SetFailing();
  EXPECT_TRUE(health.Failing());
  EXPECT_EQ(health.OnFrame(true, 20), Change::kNone);
  EXPECT_EQ(health.OnFrame(true, 30), Change::kNone);
  EXPECT_EQ(health.OnFrame(true, 40), Change::kRecovered);
  EXPECT_FALSE(health.Failing());
}

TEST(LinkHealthTest, TrafficAloneNeitherEndsARunOfBadFramesNorStartsOne) {
  LinkHealth health;
  health.Reset(0);
  EXPECT_EQ(health.OnFrame(true, 0), Change::kNone);
  // An adapter that refuses every request while it keeps sending the bus's traffic.
  EXPECT_EQ(health.OnFrame(false, 100), Change::kNone);
  EXPECT_EQ(health.OnTraffic(200), Change::kNone);
  EXPECT_EQ(health.OnTraffic(400), Change::kNone);
  EXPECT_EQ(health.OnFrame(false, 650), Change::kFailing);
  // Once failing, traffic shows the link carrying good frames again.
  EXPECT_EQ(health.OnTraffic(660), Change::kNone);
  EXPECT_EQ(health.OnTraffic(670), Change::kNone);
  EXPECT_EQ(health.OnTraffic(680), Change::kRecovered);
  EXPECT_FALSE(health.Failing());
  // An answer still ends a run; traffic alone on a healthy link never fails it.
  EXPECT_EQ(health.OnFrame(false, 1000), Change::kNone);
  EXPECT_EQ(health.OnFrame(true, 1100), Change::kNone);
  EXPECT_EQ(health.OnFrame(false, 1600), Change::kNone);
  for (uint32_t ms = 1700; ms < 3000; ms += 100) EXPECT_EQ(health.OnTraffic(ms), Change::kNone);
  EXPECT_FALSE(health.Failing());
}

}  // namespace
}  // namespace zel
