// Processes that die: a client killed with SIGKILL is noticed and its slot, queues and attach
// count are reclaimed; a killed server is reported to its clients (142) and replaced by the
// next connect, from an old process or a new one. Each test also checks that nothing of the
// prefix is left in the runtime directory once every process has gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result_codes.h"
#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "ipc/connection_block.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Connects `count` J1939 clients, says "held", and waits to be killed.
ZEL_TEST_CHILD(holder) {
  const int count = std::stoi(args.at(0));
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  for (int i = 0; i < count; ++i) {
    const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
    if (id < 0 || id > 15) return 11;
  }
  Touch(PrefixFile("held"));
  WaitForFile("never", 120s);
  return 12;
}

// Number of clients the adapter status counts (byte 1), as `client` sees it.
int CountedClients(Rp1210Library& lib, int16_t client) {
  char status[16] = {};
  if (lib.GetHardwareStatus(client, status, sizeof status, 0) != 0) return -1;
  return static_cast<uint8_t>(status[1]);
}

TEST(DeadClient, ItsSlotAndShareAreReclaimedAndSixteenConnectAgain) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  std::vector<int16_t> ids;
  ids.push_back(lib.ClientConnect(0, 1, "J1939", 0, 0, 0));
  ASSERT_TRUE(ids[0] >= 0 && ids[0] <= 15) << ids[0];

  ChildProcess child = ChildProcess::Start("holder", {"1"});
  ASSERT_TRUE(WaitForFile("held", 60s));
  ASSERT_EQ(CountedClients(lib, ids[0]), 2);
  child.Kill(SIGKILL);
  child.Wait();
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return CountedClients(lib, ids[0]) == 1; }, 20s));
  Figure("dead_client_reclaimed_after", MillisecondsSince(killed), "ms");

  // Every slot is free again but ours: fifteen more connect, sixteen in all.
  for (int i = 0; i < 15; ++i) ids.push_back(lib.ClientConnect(0, 1, "J1939", 0, 0, 0));
  int connected = 0;
  for (int16_t id : ids) connected += (id >= 0 && id <= 15) ? 1 : 0;
  EXPECT_EQ(connected, 16);
  Figure("clients_connected_after_one_killed", connected, "of 16");

  for (int16_t id : ids) {
    if (id >= 0 && id <= 15) {
      EXPECT_EQ(lib.ClientDisconnect(id), 0);
    }
  }
  EXPECT_TRUE(WaitUntil([] { return !ServerRunning(); }, 30s));
}

TEST(DeadClient, TheServerEndsWhenTheLastClientWasKilled) {
  std::string directory;
  {
    SimulatedSystem system;
    directory = RuntimeDirectory();
    ASSERT_TRUE(system.Ready()) << system.Error();
    ChildProcess child = ChildProcess::Start("holder", {"2"});
    ASSERT_TRUE(WaitForFile("held", 60s));
    ASSERT_TRUE(ServerRunning());
    child.Kill(SIGKILL);
    child.Wait();
    const auto killed = Clock::now();
    EXPECT_TRUE(WaitUntil([] { return !ServerRunning(); }, 30s));
    Figure("server_ended_after_last_client_killed", MillisecondsSince(killed), "ms");
  }
  // The killed client's objects went with the server that held them last.
  EXPECT_FALSE(std::filesystem::exists(directory)) << Listing(directory);
}

// Connects one J1939 client and reports its identifier in "id-<name>" ("<id>"); then, at
// "read-<name>", reads without blocking until a read answers an error or 20 s pass and reports
// that answer in "answer-<name>", and disconnects.
ZEL_TEST_CHILD(reporting_client) {
  const std::string name = args.at(0);
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  WriteWhole("id-" + name, std::to_string(id));
  if (id < 0 || id > 15) return 11;
  if (!WaitForFile("read-" + name, 60s)) return 12;
  int16_t n = 0;
  const auto end = Clock::now() + 20s;
  while (n >= 0 && Clock::now() < end) {
    char buffer[64];
    n = lib.ReadMessage(id, buffer, sizeof buffer, 0);
    if (n == 0) std::this_thread::sleep_for(10ms);
  }
  WriteWhole("answer-" + name, std::to_string(n));
  return lib.ClientDisconnect(id) == 0 ? 0 : 13;
}

std::set<std::string> LifetimeObjects() {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(RuntimeDirectory(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ZEL_Life", 0) == 0) names.insert(name);
  }
  return names;
}

int ReadNumber(const std::string& name) {
  int value = -9999;
  std::ifstream(PrefixFile(name)) >> value;
  return value;
}

TEST(DeadClient, ALiveClientWhoseLifetimeObjectWasRemovedIsToldItsSlotWasTakenBack) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t own = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(own >= 0 && own <= 15) << own;
  const std::set<std::string> before = LifetimeObjects();

  ChildProcess first = ChildProcess::Start("reporting_client", {"a"});
  ASSERT_TRUE(WaitForFile("id-a", 60s));
  const int firstId = ReadNumber("id-a");
  ASSERT_TRUE(firstId >= 0 && firstId <= 15) << firstId;
  // Someone removes the live process's lifetime object (a cleaning script, say).
  std::vector<std::string> removed;
  for (const std::string& name : LifetimeObjects()) {
    if (before.count(name) == 0) removed.push_back(name);
  }
  ASSERT_EQ(removed.size(), 1u) << Listing(RuntimeDirectory());
  ASSERT_TRUE(std::filesystem::remove(RuntimeDirectory() + removed[0]));
  // The server takes that client for dead (its protocol count goes) ...
  ASSERT_TRUE(WaitUntil([&] { return CountedClients(lib, own) == 1; }, 20s));

  // ... and the next process may get its index.
  ChildProcess second = ChildProcess::Start("reporting_client", {"b"});
  ASSERT_TRUE(WaitForFile("id-b", 60s));
  const int secondId = ReadNumber("id-b");
  EXPECT_TRUE(secondId >= 0 && secondId <= 15) << secondId;
  // The first client is told that it has lost its connection.
  Touch(PrefixFile("read-a"));
  ASSERT_TRUE(WaitForFile("answer-a", 60s));
  EXPECT_EQ(ReadNumber("answer-a"), -142);
  EXPECT_EQ(first.Wait(30s), 0);
  EXPECT_EQ(CountedClients(lib, own), 2);
  second.Kill(SIGKILL);
  second.Wait();
  EXPECT_EQ(lib.ClientDisconnect(own), 0);
}

// Connects J1939 (all pass), says "linked", then reads blocking until the read answers an
// error, which it reports with the monotonic time it came ("dead-read": "<code> <ns>"). Then
// it disconnects, connects anew (a new server must take it) and reads message number 7.
ZEL_TEST_CHILD(old_client) {
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (id < 0 || id > 15) return 11;
  if (lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, id, nullptr, 0) != 0) return 12;
  Touch(PrefixFile("linked"));
  int16_t n = 0;
  const auto end = Clock::now() + 60s;
  while (n >= 0 && Clock::now() < end) {
    char buffer[64];
    n = lib.ReadMessage(id, buffer, sizeof buffer, 1);
  }
  WriteWhole("dead-read", std::to_string(n) + " " + std::to_string(MonotonicNs()));
  if (lib.ClientDisconnect(id) != 0) return 13;
  const int16_t again = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (again < 0 || again > 15) return 14;
  if (lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, again, nullptr, 0) != 0) return 15;
  Touch(PrefixFile("reconnected"));
  const Received got = ReadNumbered(lib, again, 7, 1, 30s);
  if (got.numbers.size() != 1) return 16;
  return lib.ClientDisconnect(again) == 0 ? 0 : 17;
}

TEST(DeadServer, ClientsAreToldAtOnceAndTheNextConnectStartsAFreshServer) {
  std::string directory;
  {
    SimulatedSystem system;
    directory = RuntimeDirectory();
    ASSERT_TRUE(system.Ready()) << system.Error();
    Rp1210Library& lib = system.Lib();
    const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
    ASSERT_TRUE(id >= 0 && id <= 15) << id;
    ChildProcess other = ChildProcess::Start("old_client");
    ASSERT_TRUE(WaitForFile("linked", 60s));

    std::atomic<int> readResult{0};
    std::atomic<int64_t> readEndedNs{0};
    std::thread reader([&] {
      char buffer[64];
      int16_t n = 0;
      while (n >= 0) n = lib.ReadMessage(id, buffer, sizeof buffer, 1);
      readResult = n;
      readEndedNs = MonotonicNs();
    });
    const int oldServer = ServerPid();
    ASSERT_GT(oldServer, 0);
    ASSERT_EQ(kill(oldServer, SIGKILL), 0);
    const int64_t killedNs = MonotonicNs();

    reader.join();
    EXPECT_EQ(readResult.load(), -142);
    Figure("blocked_read_told_after_server_kill", (readEndedNs - killedNs) / 1e6, "ms");
    ASSERT_TRUE(WaitForFile("dead-read", 60s));
    int otherResult = 0;
    int64_t otherNs = 0;
    std::ifstream(PrefixFile("dead-read")) >> otherResult >> otherNs;
    EXPECT_EQ(otherResult, -142);
    Figure("other_process_read_told_after_server_kill", (otherNs - killedNs) / 1e6, "ms");

    // Every later call of the dead server's client answers 142 at once.
    const char message[] = {char(0xF1), char(0xFE), 0, 6, 0x21, char(0xFF), 1, 2};
    EXPECT_EQ(lib.SendMessage(id, message, sizeof message, 0, 0), 142);
    char buffer[64];
    EXPECT_EQ(lib.ReadMessage(id, buffer, sizeof buffer, 0), -142);
    auto start = Clock::now();
    EXPECT_EQ(lib.ClientDisconnect(id), 0);
    Figure("disconnect_of_dead_server_client", MillisecondsSince(start), "ms");

    // A connect from this process, which still holds the dead server's objects, starts a
    // new server over them; so does the other process's.
    start = Clock::now();
    const int16_t fresh = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
    ASSERT_TRUE(fresh >= 0 && fresh <= 15) << fresh;
    Figure("connect_after_server_kill", MillisecondsSince(start), "ms");
    EXPECT_NE(ServerPid(), oldServer);
    ASSERT_EQ(lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, fresh, nullptr, 0), 0);
    ASSERT_TRUE(WaitForFile("reconnected", 60s));
    system.Sim().Receive(NumberedJ1939(7));
    EXPECT_EQ(ReadNumbered(lib, fresh, 7, 1, 30s).numbers.size(), 1u);
    EXPECT_EQ(other.Wait(60s), 0);
    EXPECT_EQ(lib.ClientDisconnect(fresh), 0);
    EXPECT_TRUE(WaitUntil([] { return !ServerRunning(); }, 30s));
  }
  EXPECT_FALSE(std::filesystem::exists(directory)) << Listing(directory);
}

// The lifetime token of the server the block names; 0 when there is none (yet).
uint32_t BlockServerToken() {
  platform::SharedMemory memory = platform::SharedMemory::OpenExisting(kConnectionBlockName);
  if (!memory.IsOpen() || memory.Size() < sizeof(ConnectionBlock)) return 0;
  auto* block = static_cast<ConnectionBlock*>(memory.Data());
  return std::atomic_ref<uint32_t>(block->serverToken).load();
}

TEST(DeadServer, AConnectWaitingForItsAnswerIsToldAtOnce) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  // The adapter answers nothing: the connect request waits for the server, which waits for
  // the adapter. On a loaded machine the server may give up on the adapter (453) before the
  // kill lands; such a round shows nothing and is run again.
  system.Sim().SetStalled(true);
  std::atomic<int> result{0};
  std::atomic<int64_t> endedNs{0};
  int64_t killedNs = 0;
  for (int round = 0; round < 3; ++round) {
    std::thread connecting([&] {
      result = system.Lib().ClientConnect(0, 1, "J1939", 0, 0, 0);
      endedNs = MonotonicNs();
    });
    int server = -1;
    const bool serving = WaitUntil([&] {
      if (server <= 0) server = ServerPid();
      return server > 0 && BlockServerToken() != 0;
    }, 30s);
    if (serving) kill(server, SIGKILL);
    killedNs = MonotonicNs();
    connecting.join();
    ASSERT_TRUE(serving);
    if (result.load() != ERR_ADAPTER_NOT_RESPONDING) break;
    WaitUntil([] { return ServerPid() < 0; }, 30s);
  }
  // 142 at once (the connect algorithm then waits its 1000 ms after a failed port), not the
  // request time-out's 213 after 10 s.
  EXPECT_EQ(result.load(), ERR_HARDWARE_NOT_RESPONDING);
  Figure("connect_told_after_server_kill", (endedNs - killedNs) / 1e6, "ms");
  system.Sim().SetStalled(false);
}

}  // namespace
}  // namespace zel::test

namespace zel::test {
namespace {

TEST(Leftovers, NothingStaysAfterTheLastProcessHasGone) {
  std::string directory;
  {
    SimulatedSystem system;
    directory = RuntimeDirectory();
    ASSERT_TRUE(system.Ready()) << system.Error();
    Rp1210Library& lib = system.Lib();
    const uint32_t window = lib.CreateMessageWindow();
    ASSERT_NE(window, 0u);
    const int16_t id = lib.ClientConnect(window, 1, "J1939", 0, 0, 0);
    ASSERT_TRUE(id >= 0 && id <= 15) << id;
    EXPECT_EQ(lib.ClientDisconnect(id), 0);
    // The window is left open on purpose: it goes when the library does.
  }
  EXPECT_FALSE(std::filesystem::exists(directory)) << Listing(directory);
}

}  // namespace
}  // namespace zel::test
