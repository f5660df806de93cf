// A reader that stops reading while traffic goes on: its input queue fills up and the server
// must drop what no longer fits. The reader is told when it reads again (-139 once, then the
// messages that were kept, in order), and command 205 counts what was dropped.

#include <gtest/gtest.h>

#include <cstdint>

#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

uint32_t InputRefusals(Rp1210Library& lib, int16_t client) {
  uint8_t stats[68] = {};
  if (lib.SendCommand(205, client, reinterpret_cast<char*>(stats), sizeof stats) != 0) return 0;
  return stats[20] | stats[21] << 8 | stats[22] << 16 | uint32_t{stats[23]} << 24;
}

TEST(SlowReader, AReaderWhoseQueueOverflowedIsToldOnceAndThenReadsWhatWasKept) {
  // The pty moves bytes without pacing: the queue fills in a moment.
  SimulatedSystem system(Transport::kPty);
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  // The smallest queue: 128000 bytes, about 4,500 eight-byte J1939 messages.
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(id >= 0 && id <= 15) << id;
  const size_t framesBefore = system.Sim().HostFrames().size();
  ASSERT_EQ(lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, id, nullptr, 0), 0);
  // The flood starts once the server's exchange for the filter command has reached the
  // adapter: an exchange begins by dropping what the line holds (so that no older frame is
  // taken for its answer), which would take the flood's first frames with it.
  ASSERT_TRUE(WaitUntil([&] {
    return system.Sim().HostFrames().size() > framesBefore && !system.Sim().HasToHost();
  }));
  char buffer[64];
  EXPECT_EQ(lib.ReadMessage(id, buffer, sizeof buffer, 0), 0);  // nothing lost yet

  constexpr int kSent = 5500;
  for (int i = 0; i < kSent; ++i) system.Sim().Receive(NumberedJ1939(static_cast<uint8_t>(i)));
  ASSERT_TRUE(WaitUntil([&] { return InputRefusals(lib, id) > 0; }, 60s));
  const uint32_t refusedAtFirst = InputRefusals(lib, id);

  // The next read says that messages were lost; then the kept ones follow, oldest first.
  // The flood may still be arriving: a drop after that first report is reported once more.
  EXPECT_EQ(lib.ReadMessage(id, buffer, sizeof buffer, 0), -ERR_RX_QUEUE_FULL);
  int told = 0;
  int16_t n;
  while ((n = lib.ReadMessage(id, buffer, sizeof buffer, 0)) == -ERR_RX_QUEUE_FULL) ++told;
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<uint8_t>(buffer[n - 1]), 0);  // number 0 was first and was kept
  int kept = 1;
  // Read until the queue is empty and every refusal is in (a later drop says so again).
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    n = lib.ReadMessage(id, buffer, sizeof buffer, 0);
    if (n > 0) {
      ++kept;
    } else if (n == -ERR_RX_QUEUE_FULL) {
      ++told;
    } else if (n == 0 && kept + static_cast<int>(InputRefusals(lib, id)) >= kSent) {
      break;
    } else {
      ASSERT_EQ(n, 0);
    }
  }
  const uint32_t refused = InputRefusals(lib, id);
  EXPECT_GE(refused, refusedAtFirst);
  EXPECT_EQ(kept + static_cast<int>(refused), kSent);
  EXPECT_LE(told, 1);  // told again only when more were dropped after the first report
  Figure("messages_kept", kept, "of 5500");
  Figure("messages_dropped", refused, "of 5500");
  // Nothing more was lost: the reads that follow are plain.
  EXPECT_EQ(lib.ReadMessage(id, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(lib.ClientDisconnect(id), 0);
}

}  // namespace
}  // namespace zel::test
