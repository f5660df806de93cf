// Sends while another application connects, resets its statistics and disconnects, round
// after round: every message queued in the shared output queue reaches the bus once and in
// order, and each blocking send comes back as soon as its message has gone out. A client's
// connect and its statistics reset empty only that client's own queued sends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kChurnRounds = 10;

// A J1939 message (PGN FEF1 from source 21 to all) carrying `number` in its first two data
// bytes.
std::vector<char> NumberedSend(int number) {
  return {char(0xF1),   char(0xFE), 0x00, 0x06, 0x21, char(0xFF), char(number >> 8),
          char(number), 0,          0,    0,    0,    0,          0};
}

TEST(SendWhileOthersConnect, EveryQueuedSendGoesOutOnceAndInOrder) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t sender = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(sender >= 0 && sender <= 15) << sender;

  // The other application: a J1708 client that comes, resets its statistics and goes, a CAN
  // client the J1939 link refuses, and a second J1939 client.
  std::atomic<bool> churning{true};
  std::map<std::string, int> churnAnswers;
  std::thread churn([&] {
    const char* protocols[] = {"J1708", "CAN", "J1939"};
    for (int round = 0; round < kChurnRounds; ++round) {
      for (const char* protocol : protocols) {
        const int16_t id = lib.ClientConnect(0, 1, protocol, 0, 0, 0);
        ++churnAnswers[std::string(protocol) + " " + std::to_string(id < 16 ? 0 : id)];
        if (id < 0 || id >= 16) continue;
        if (std::string(protocol) == "J1708") {
          ++churnAnswers["reset " +
                         std::to_string(lib.SendCommand(RP1210_Reset_Statistics, id, nullptr, 0))];
        }
        lib.ClientDisconnect(id);
      }
    }
    churning = false;
  });

  std::map<int16_t, int> answers;
  int sent = 0;
  int slowest = 0;
  while (churning) {
    const std::vector<char> message = NumberedSend(sent);
    const auto start = std::chrono::steady_clock::now();
    const int16_t answer =
        lib.SendMessage(sender, message.data(), static_cast<int16_t>(message.size()), 0, 1);
    slowest = std::max(slowest, static_cast<int>(MillisecondsSince(start)));
    ++answers[answer];
    ++sent;
  }
  churn.join();
  Figure("sends", sent, "messages");
  Figure("slowest_blocking_send", slowest, "ms");
  EXPECT_EQ(churnAnswers["J1708 0"], kChurnRounds);
  EXPECT_EQ(churnAnswers["CAN 441"], kChurnRounds);
  EXPECT_EQ(churnAnswers["J1939 0"], kChurnRounds);
  EXPECT_EQ(churnAnswers["reset 0"], kChurnRounds);

  // Every blocking send answered that it went out, and the adapter was asked to send each
  // one exactly once, in the order sent.
  EXPECT_EQ(answers[0], sent) << "answers other than 0: " << answers.size() - 1;
  for (const auto& [answer, count] : answers) {
    if (answer != 0) ADD_FAILURE() << count << " sends answered " << answer;
  }
  std::vector<int> numbers;
  for (const sim::BusMessage& m : TransmittedOf(system.Sim(), sim::BusProtocol::kJ1939)) {
    if (m.length >= 8 && m.bytes[0] == 0xF1 && m.bytes[1] == 0xFE) {
      numbers.push_back(m.bytes[6] << 8 | m.bytes[7]);
    }
  }
  ASSERT_EQ(numbers.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(numbers[static_cast<size_t>(i)], i) << "transmission " << i;
  }
  EXPECT_EQ(lib.ClientDisconnect(sender), 0);
}

}  // namespace
}  // namespace zel::test
