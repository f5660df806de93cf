// Many clients and their release: 16 clients in 8 processes at once, the library unloaded
// (or its process ended) with clients connected, and the reset command.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api/surface/client_table.h"
#include "e2e/e2e_harness.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

std::string PrefixFile(const std::string& name) {
  return std::string(std::getenv("ZEL_PREFIX")) + "/" + name;
}
bool FileExists(const std::string& path) { return std::filesystem::exists(path); }
void Touch(const std::string& path) { std::ofstream(path) << "1"; }

// sharedClientCount as the library keeps it for every process of the prefix.
int SharedClientCount() {
  platform::SharedMemory memory = platform::SharedMemory::OpenExisting(kLibrarySharedName);
  if (!memory.IsOpen()) return -1;
  return static_cast<const SharedLibraryValues*>(memory.Data())->sharedClientCount;
}

// Connects two clients (J1939 and J1708 alternately by process number), reports their ids
// and, once told, the client count the adapter status shows; disconnects them when told.
ZEL_TEST_CHILD(two_clients) {
  const std::string n = args.at(0);
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  const char* protocol = std::stoi(n) % 2 == 0 ? "J1939" : "J1708";
  const int16_t a = lib.ClientConnect(0, 1, protocol, 0, 0, 0);
  const int16_t b = lib.ClientConnect(0, 1, protocol, 0, 0, 0);
  std::ofstream(PrefixFile("ids-" + n)) << a << " " << b << "\n";
  if (a < 0 || a > 15 || b < 0 || b > 15) return 11;
  if (!WaitUntil([] { return FileExists(PrefixFile("go")); }, std::chrono::seconds(90))) return 12;
  char status[16] = {};
  if (lib.GetHardwareStatus(a, status, 16, 0) != 0) return 13;
  std::ofstream(PrefixFile("count-" + n))
      << int{status[1]} << " " << int{status[3]} << " " << int{status[5]} << "\n";
  if (!WaitUntil([] { return FileExists(PrefixFile("done")); }, std::chrono::seconds(90)))
    return 14;
  const int16_t ra = lib.ClientDisconnect(a);
  const int16_t rb = lib.ClientDisconnect(b);
  if (ra != 0 || rb != 0) return 15;
  return 0;
}

TEST(Clients, SixteenInEightProcessesAtOnce) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  std::vector<ChildProcess> children;
  for (int i = 0; i < 8; ++i)
    children.push_back(ChildProcess::Start("two_clients", {std::to_string(i)}));
  ASSERT_TRUE(WaitUntil(
      [] {
        for (int i = 0; i < 8; ++i) {
          if (!FileExists(PrefixFile("ids-" + std::to_string(i)))) return false;
        }
        return true;
      },
      std::chrono::seconds(90)));

  // All 16 slots are taken: a 17th client anywhere finds none.
  EXPECT_EQ(system.Lib().ClientConnect(0, 1, "J1939", 0, 0, 0), 131);

  Touch(PrefixFile("go"));
  EXPECT_TRUE(WaitUntil(
      [] {
        for (int i = 0; i < 8; ++i) {
          if (!FileExists(PrefixFile("count-" + std::to_string(i)))) return false;
        }
        return true;
      },
      std::chrono::seconds(90)));
  Touch(PrefixFile("done"));
  for (auto& child : children) EXPECT_EQ(child.Wait(std::chrono::seconds(90)), 0);
  std::set<int> ids;
  for (int i = 0; i < 8; ++i) {
    std::ifstream idFile(PrefixFile("ids-" + std::to_string(i)));
    int a = -1, b = -1;
    idFile >> a >> b;
    ids.insert(a);
    ids.insert(b);
    std::ifstream countFile(PrefixFile("count-" + std::to_string(i)));
    int count = -1, j1939 = -1, j1708 = -1;
    countFile >> count >> j1939 >> j1708;
    EXPECT_EQ(count, 16) << "process " << i;
    EXPECT_EQ(j1939, 8) << "process " << i;
    EXPECT_EQ(j1708, 8) << "process " << i;
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 15);
  EXPECT_EQ(SharedClientCount(), 0);
}

// Connects a J1939 and a J1708 client, says so, and on the word either unloads the library
// or just ends the process, neither disconnecting them itself.
ZEL_TEST_CHILD(leave_connected) {
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  const int16_t a = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  const int16_t b = lib.ClientConnect(0, 1, "J1708", 0, 0, 0);
  if (a < 0 || a > 15 || b < 0 || b > 15) return 11;
  Touch(PrefixFile("connected"));
  if (!WaitUntil([] { return FileExists(PrefixFile("leave")); }, std::chrono::seconds(60)))
    return 12;
  if (args.at(0) == "unload") lib.Unload();
  return 0;  // the process ends with the library still loaded when told "exit"
}

TEST(Clients, UnloadingReleasesConnectedClients) {
  for (const char* how : {"unload", "exit"}) {
    SCOPED_TRACE(how);
    SimulatedSystem system;  // loads the library too, keeping the shared values alive
    ASSERT_TRUE(system.Ready()) << system.Error();
    ChildProcess child = ChildProcess::Start("leave_connected", {how});
    ASSERT_TRUE(
        WaitUntil([] { return FileExists(PrefixFile("connected")); }, std::chrono::seconds(30)));
    EXPECT_EQ(SharedClientCount(), 2);
    Touch(PrefixFile("leave"));
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
    // Both clients were disconnected: the count is down and the server, left without any
    // attached library instance, ends by itself.
    EXPECT_EQ(SharedClientCount(), 0);
    EXPECT_TRUE(SimulatedSystem::WaitServerGone());
  }
}

TEST(Clients, ResetDisconnectsTheClientButKeepsItsEntry) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(id >= 0 && id <= 15) << id;
  EXPECT_EQ(SharedClientCount(), 1);
  EXPECT_EQ(lib.SendCommand(0, id, nullptr, 0), 0);
  EXPECT_EQ(SharedClientCount(), 0);
  const char message[14] = {char(0xF1), char(0xFE), 0, 6, 0x21, char(0xFF), 1, 2, 3, 4, 5, 6, 7, 8};
  char buffer[32];
  EXPECT_EQ(lib.SendMessage(id, message, 14, 0, 0), 129);
  EXPECT_EQ(lib.ReadMessage(id, buffer, 32, 0), -129);
  EXPECT_EQ(lib.ClientDisconnect(id), 129);
  EXPECT_EQ(lib.ClientDisconnect(id), 129);  // the entry stays: still 129, never a crash
  EXPECT_EQ(SharedClientCount(), 0);
  // A new client gets the freed slot and replaces the entry.
  const int16_t again = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  EXPECT_EQ(again, id);
  EXPECT_EQ(lib.SendMessage(again, message, 14, 0, 1), 0);
  EXPECT_EQ(SharedClientCount(), 1);
  EXPECT_EQ(lib.ClientDisconnect(again), 0);
  EXPECT_EQ(SharedClientCount(), 0);
}

}  // namespace
}  // namespace zel::test
