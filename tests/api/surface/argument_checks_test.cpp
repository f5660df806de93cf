// The argument checks of the exported functions, through the real library, without a
// server: each check answers before anything is connected or read from the INI file.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "api/surface/rp1210_library.h"
#include "support/temp_prefix.h"

namespace zel::test {
namespace {

struct CheckCase {
  const char* what;
  std::function<int(Rp1210Library&)> call;
  int expected;
};

TEST(ArgumentChecks, EveryExportedFunctionInCheckOrder) {
  TempPrefix prefix;  // and no INI file in it
  Rp1210Library lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  char buffer[64] = {};
  const char message[4] = {1, 2, 3, 4};

  // RP1210_ClientConnect: every check runs after the 750 ms wait, before the INI is opened.
  const CheckCase connects[] = {
      {"device 256", [](auto& l) { return l.ClientConnect(0, 256, "J1939", 0, 0, 0); }, 134},
      {"device -1", [](auto& l) { return l.ClientConnect(0, -1, "J1939", 0, 0, 0); }, 134},
      {"null protocol", [](auto& l) { return l.ClientConnect(0, 1, nullptr, 0, 0, 0); }, 136},
      {"device before protocol", [](auto& l) { return l.ClientConnect(0, 300, nullptr, 0, 0, 0); },
       134},
      {"receive size -1", [](auto& l) { return l.ClientConnect(0, 1, "J1939", 0, -1, 0); }, 200},
      {"transmit size -1", [](auto& l) { return l.ClientConnect(0, 1, "J1939", -1, 0, 0); }, 200},
      {"packetizing 2", [](auto& l) { return l.ClientConnect(0, 1, "J1939", 0, 0, 2); }, 201},
      {"packetizing -1", [](auto& l) { return l.ClientConnect(0, 1, "CAN", 0, 0, -1); }, 201},
      {"buffer before packetizing", [](auto& l) { return l.ClientConnect(0, 1, "X", -5, 0, 7); },
       200},
      {"valid, no INI file", [](auto& l) { return l.ClientConnect(0, 1, "J1939", 0, 0, 1); }, 202},
  };
  // Run side by side: each call waits on its own thread.
  std::vector<std::thread> threads;
  std::vector<int> results(std::size(connects));
  std::vector<double> seconds(std::size(connects));
  for (size_t i = 0; i < std::size(connects); ++i) {
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      results[i] = connects[i].call(lib);
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(connects); ++i) {
    EXPECT_EQ(results[i], connects[i].expected) << connects[i].what;
    EXPECT_GE(seconds[i], 0.75) << connects[i].what;
  }

  // The functions that take a client identifier, with no client connected.
  const CheckCase others[] = {
      {"disconnect -1", [](auto& l) { return l.ClientDisconnect(-1); }, 129},
      {"disconnect 0", [](auto& l) { return l.ClientDisconnect(0); }, 129},
      {"disconnect 16", [](auto& l) { return l.ClientDisconnect(16); }, 129},
      // Notify and block together are refused before the client is looked at...
      {"send notify+block, id 5", [&](auto& l) { return l.SendMessage(5, message, 4, 1, 1); }, 209},
      {"send notify 2 + block 3, id 15",
       [&](auto& l) { return l.SendMessage(15, message, 4, 2, 3); }, 209},
      // ...but an identifier above 127 before that.
      {"send notify+block, id 128", [&](auto& l) { return l.SendMessage(128, message, 4, 1, 1); },
       129},
      {"send id -1", [&](auto& l) { return l.SendMessage(-1, message, 4, 0, 0); }, 129},
      {"send id 0", [&](auto& l) { return l.SendMessage(0, message, 4, 0, 1); }, 129},
      {"send id 16 notify", [&](auto& l) { return l.SendMessage(16, message, 4, 1, 0); }, 129},
      {"read id -1", [&](auto& l) { return l.ReadMessage(-1, buffer, 64, 0); }, -129},
      {"read id 16", [&](auto& l) { return l.ReadMessage(16, buffer, 64, 1); }, -129},
      {"read id 0", [&](auto& l) { return l.ReadMessage(0, buffer, 64, 0); }, -129},
      {"command 213 id 3", [&](auto& l) { return l.SendCommand(213, 3, buffer, 16); }, 129},
      {"command 0 id 15", [&](auto& l) { return l.SendCommand(0, 15, buffer, 0); }, 129},
      {"command 3 id -1", [&](auto& l) { return l.SendCommand(3, -1, buffer, 0); }, 129},
      {"command 702 id 16", [&](auto& l) { return l.SendCommand(702, 16, buffer, 0); }, 129},
      {"hardware status id 0", [&](auto& l) { return l.GetHardwareStatus(0, buffer, 16, 0); }, 129},
      {"hardware status id 16", [&](auto& l) { return l.GetHardwareStatus(16, buffer, 16, 1); },
       129},
  };
  for (const CheckCase& c : others) EXPECT_EQ(c.call(lib), c.expected) << c.what;
}

}  // namespace
}  // namespace zel::test
