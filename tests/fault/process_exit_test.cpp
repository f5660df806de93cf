// Processes that end without disconnecting: an application that calls exit() with clients
// still connected (the library's unload disconnects them), a mix of killed and ended
// processes, and a fork() child that ends while its parent's clients stay connected. Each
// process must end at once, the server must take its clients' disconnects as an ordinary
// goodbye, and once the last live process has gone nothing of the prefix stays behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connects `count` J1939 clients, says "connected", waits for "leave" and then calls exit()
// with every client still connected and the library still loaded: the library's unload runs
// after the process's static destructors.
ZEL_TEST_CHILD(exits_connected) {
  const int count = std::stoi(args.at(0));
  // Never unloaded by us: exit() does it. Kept where a leak check finds it.
  static Rp1210Library* lib = new Rp1210Library;
  if (!lib->Loaded()) return 10;
  for (int i = 0; i < count; ++i) {
    const int16_t id = lib->ClientConnect(0, 1, "J1939", 0, 0, 0);
    if (id < 0 || id > 15) return 11;
  }
  Touch(PrefixFile("connected"));
  if (!WaitForFile("leave", 60s)) return 12;
  std::exit(0);
}

std::string ReadText(const std::string& name) {
  std::ifstream file(PrefixFile(name));
  std::string text;
  std::getline(file, text);
  return text;
}

// Number of clients the adapter status counts (byte 1), as `client` sees it.
int CountedClients(Rp1210Library& lib, int16_t client) {
  char status[16] = {};
  if (lib.GetHardwareStatus(client, status, sizeof status, 0) != 0) return -1;
  return static_cast<uint8_t>(status[1]);
}

TEST(ProcessExit, ExitWithClientsConnectedEndsAtOnceAndTheServerSeesThemLeave) {
  constexpr int kClients = 8;
  std::string directory;
  {
    SimulatedSystem system;
    directory = RuntimeDirectory();
    ASSERT_TRUE(system.Ready()) << system.Error();
    Rp1210Library& lib = system.Lib();
    const int16_t own = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
    ASSERT_TRUE(own >= 0 && own <= 15) << own;

    ChildProcess child = ChildProcess::Start("exits_connected", {std::to_string(kClients)});
    ASSERT_TRUE(WaitForFile("connected", 60s));
    ASSERT_EQ(CountedClients(lib, own), kClients + 1);
    const auto leave = Clock::now();
    Touch(PrefixFile("leave"));
    // Far more than a healthy exit takes, far less than one request time-out per client.
    EXPECT_EQ(child.Wait(8s), 0);
    Figure("exit_with_8_clients", MillisecondsSince(leave), "ms");
    // The unload disconnected them: they are gone from the server's count now, without
    // waiting for the reclaim of a dead process.
    EXPECT_EQ(CountedClients(lib, own), 1);
    EXPECT_EQ(lib.ClientDisconnect(own), 0);
    EXPECT_TRUE(WaitUntil([] { return !ServerRunning(); }, 30s));
  }
  EXPECT_FALSE(std::filesystem::exists(directory)) << Listing(directory);
}

// Connects one J1939 client, says "held", and waits to be killed.
ZEL_TEST_CHILD(killed_holder) {
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (id < 0 || id > 15) return 11;
  Touch(PrefixFile("held"));
  WaitForFile("never", 120s);
  return 12;
}

TEST(ProcessExit, NothingIsLeftAfterKilledAndEndedProcessesOnceTheLastHasGone) {
  std::string directory;
  {
    SimulatedSystem system;
    directory = RuntimeDirectory();
    ASSERT_TRUE(system.Ready()) << system.Error();
    ChildProcess killed = ChildProcess::Start("killed_holder");
    ASSERT_TRUE(WaitForFile("held", 60s));
    killed.Kill(SIGKILL);
    killed.Wait();
    // Another process comes and goes (leaving by exit() with its clients connected) while
    // the killed one's objects are still about; so does one of ours.
    ChildProcess ended = ChildProcess::Start("exits_connected", {"2"});
    ASSERT_TRUE(WaitForFile("connected", 60s));
    Touch(PrefixFile("leave"));
    EXPECT_EQ(ended.Wait(30s), 0);
    Rp1210Library& lib = system.Lib();
    const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
    ASSERT_TRUE(id >= 0 && id <= 15) << id;
    EXPECT_EQ(lib.ClientDisconnect(id), 0);
    EXPECT_TRUE(WaitUntil([] { return !ServerRunning(); }, 30s));
  }
  // The library is unloaded and the server has ended: the last of them left nothing.
  EXPECT_FALSE(std::filesystem::exists(directory)) << Listing(directory);
}

// Connects one J1939 client with all filters passing and keeps a blocking read of it going
// on a second thread; at "fork" it forks a child that ends at once with exit() (the library
// is unloaded in the child too). Reports "<child exit ms, -1 when it had not ended after
// 10 s> <child status>" in "forked", then reads message number 7 with the reading thread
// and says "read" when it has.
ZEL_TEST_CHILD(forker) {
  static Rp1210Library* lib = new Rp1210Library;  // the child's exit() unloads its copy
  if (!lib->Loaded()) return 10;
  const int16_t id = lib->ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (id < 0 || id > 15) return 11;
  if (lib->SendCommand(RP1210_Set_All_Filters_States_to_Pass, id, nullptr, 0) != 0) return 12;
  std::atomic<bool> gotSeven{false};
  std::atomic<int> lastError{0};
  std::thread reader([&] {
    const Received got = ReadNumbered(*lib, id, 7, 1, 60s);
    gotSeven = got.numbers.size() == 1;
  });
  Touch(PrefixFile("linked"));
  if (!WaitForFile("fork", 60s)) return 13;
  // Give the reader time to be inside its blocking read: a sleep only makes the fault more
  // likely, the test does not depend on it.
  std::this_thread::sleep_for(200ms);
  const auto forked = Clock::now();
  const pid_t child = fork();
  if (child == 0) std::exit(0);
  int status = -1;
  double endedMs = -1;
  while (MillisecondsSince(forked) < 10000) {
    if (waitpid(child, &status, WNOHANG) == child) {
      endedMs = MillisecondsSince(forked);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (endedMs < 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  WriteWhole("forked", std::to_string(endedMs) + " " + std::to_string(status));
  reader.join();
  if (!gotSeven) {
    char buffer[64];
    lastError = lib->ReadMessage(id, buffer, sizeof buffer, 0);
    WriteWhole("read-failed", std::to_string(lastError.load()));
    return 14;
  }
  Touch(PrefixFile("read"));
  return lib->ClientDisconnect(id) == 0 ? 0 : 15;
}

TEST(ProcessExit, AForkChildThatExitsEndsAtOnceAndLeavesItsParentsClientWorking) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  ChildProcess parent = ChildProcess::Start("forker");
  ASSERT_TRUE(WaitForFile("linked", 60s));
  Touch(PrefixFile("fork"));
  ASSERT_TRUE(WaitForFile("forked", 30s));
  double endedMs = -1;
  int status = -1;
  std::ifstream(PrefixFile("forked")) >> endedMs >> status;
  EXPECT_GE(endedMs, 0) << "the fork child had not ended after 10 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Figure("fork_child_exit", endedMs, "ms");
  system.Sim().Receive(NumberedJ1939(7));
  EXPECT_EQ(parent.Wait(60s), 0) << (FileExists(PrefixFile("read-failed"))
                                         ? "read answered " + ReadText("read-failed")
                                         : std::string());
  EXPECT_TRUE(FileExists(PrefixFile("read")));
}

// Holds the lock of the runtime directory args[0] (as a process of that prefix does for a
// moment in every step), says "locked" and waits to be stopped and killed.
ZEL_TEST_CHILD(directory_lock_holder) {
  const std::string lockFile = args.at(0) + "/.lock";
  const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 10;
  Touch(PrefixFile("locked"));
  WaitForFile("never", 120s);
  return 11;
}

// Connects and disconnects one J1939 client; reports the connect's answer in "connected".
ZEL_TEST_CHILD(connect_once) {
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  WriteWhole("connected", std::to_string(id));
  if (id < 0 || id > 15) return 11;
  return lib.ClientDisconnect(id) == 0 ? 0 : 12;
}

TEST(StoppedProcess, AProcessOfAnotherPrefixStoppedWithItsDirectoryLockedHoldsUpNoConnect) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  // Another prefix's runtime directory beside ours, left long enough ago to be looked at by
  // the sweep of a starting process, whose process is stopped while it holds the lock.
  const std::string ours = RuntimeDirectory();
  const std::string root = ours.substr(0, ours.rfind('/', ours.size() - 2));
  const std::string other = root + "/zel-" + std::to_string(geteuid()) + "-0badf00d";
  ASSERT_TRUE(std::filesystem::create_directory(other));
  ASSERT_EQ(chmod(other.c_str(), 0700), 0);
  ChildProcess holder = ChildProcess::Start("directory_lock_holder", {other});
  ASSERT_TRUE(WaitForFile("locked", 60s));
  holder.Kill(SIGSTOP);
  const struct timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), anHourAgo, 0), 0);

  // A new process of our prefix: its first use of the runtime directory sweeps the others.
  const auto start = Clock::now();
  ChildProcess starter = ChildProcess::Start("connect_once");
  // A connect takes about a second; a sweep that waits for the stopped holder never ends.
  const int ended = starter.Wait(30s);
  EXPECT_EQ(ended, 0);
  Figure("connect_beside_stopped_lock_holder", MillisecondsSince(start), "ms");
  if (ended == -1) starter.Kill(SIGKILL);
  holder.Kill(SIGKILL);
  holder.Kill(SIGCONT);
  holder.Wait();
  std::error_code error;
  std::filesystem::remove_all(other, error);
}

}  // namespace
}  // namespace zel::test
