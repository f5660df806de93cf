// The adapter's link faults in the order the field meets them, against the whole system as a
// user runs it: the zelsim program on the virtual null-modem replays numbered J1939 traffic
// (one message every 5 ms), 16 J1939 clients in 4 processes read it through the real library
// and zelserv, and the faults go to zelsim's standard input one after another: carrier off for
// 3 s and on, reset 300, flicker 400, unplug / replug, reset 2000. After each one every client
// must have been told (-142) and must get fresh traffic again, and no number may come twice.
// Per fault the test prints how many clients were told and resumed and the times from the
// fault's end to each client's first fresh message; per client, the numbers that went missing
// outside the faults.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/surface/rp1210_library.h"
#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProcesses = 4;
constexpr int kClientsPerProcess = 4;
constexpr int kClients = kProcesses * kClientsPerProcess;
constexpr int16_t kLinkLost = -ERR_HARDWARE_NOT_RESPONDING;
// The replayed log: one numbered message every 5 ms, for longer than the test can take.
constexpr int kReplayPeriodMs = 5;
constexpr int kReplayMessages = 180000 / kReplayPeriodMs;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The number a replayed message carries: its first four data bytes, least significant first.
// A J1939 message ends with its eight data bytes.
int64_t NumberOf(const char* message, int16_t length) {
  if (length < 8) return -1;
  const auto* data = reinterpret_cast<const uint8_t*>(message + length - 8);
  return static_cast<int64_t>(data[0] | data[1] << 8 | data[2] << 16 |
                              static_cast<uint32_t>(data[3]) << 24);
}

void WriteReplayLog(const std::string& path) {
  std::ofstream log(path);
  for (int i = 0; i < kReplayMessages; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "(%d.%06d) can0 18FEF121#%02X%02X%02X%02X00000000\n",
                  1000 + i * kReplayPeriodMs / 1000, (i * kReplayPeriodMs % 1000) * 1000, i & 0xFF,
                  (i >> 8) & 0xFF, (i >> 16) & 0xFF, (i >> 24) & 0xFF);
    log << line;
  }
}

// What one client saw of one fault, in monotonic nanoseconds.
struct Episode {
  int64_t lostNs = 0;   // its first -142
  int64_t freshNs = 0;  // its first message the adapter sent after the fault; 0: none
};

// One client's reader: blocking reads until `stop`. The link is lost at the first -142 and
// has resumed at the first message that does not follow on from the numbers before the loss
// (messages queued before the loss come first, contiguous with them; what the adapter sent
// during the fault never arrives, so its first fresh message jumps).
struct ClientReader {
  int16_t id = -1;
  std::vector<Episode> episodes;
  int64_t lastNumber = -1;
  bool up = true;
  bool awaitingFresh = false;
  int received = 0;
  int duplicates = 0;    // a number at or below one already read
  int lostOutside = 0;   // numbers skipped while the link was up
  int otherErrors = 0;   // answers other than a message, 0, -142 or a blocking time-out

  void Run(Rp1210Library& lib, int process, int client, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      char buffer[64];
      const int16_t n = lib.ReadMessage(id, buffer, sizeof buffer, 1);
      if (n == kLinkLost) {
        if (up) episodes.push_back({NowNs(), 0});
        up = false;
        // The API offers no wait for the link's return: look again shortly.
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (n <= 0) {
        if (n != 0 && n != -ERR_COMMAND_TIMED_OUT) ++otherErrors;
        continue;
      }
      const int64_t number = NumberOf(buffer, n);
      ++received;
      if (!up) {
        up = true;
        awaitingFresh = true;
      }
      if (lastNumber >= 0 && number <= lastNumber) {
        ++duplicates;
        continue;
      }
      const bool jump = lastNumber >= 0 && number > lastNumber + 1;
      if (jump && awaitingFresh) {
        awaitingFresh = false;
        episodes.back().freshNs = NowNs();
        Touch(PrefixFile("fresh-" + std::to_string(process) + "-" + std::to_string(client) + "-" +
                         std::to_string(episodes.size())));
      } else if (jump) {
        lostOutside += static_cast<int>(number - lastNumber - 1);
      }
      lastNumber = number;
    }
  }
};

// Connects four J1939 clients (all filters pass) and reads with one thread each until the
// file "stop" appears; says "ready-<p>" once every client has had a message, and writes what
// each saw to "result-<p>".
ZEL_TEST_CHILD(fault_sequence_clients) {
  const int process = std::stoi(args.at(0));
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  ClientReader readers[kClientsPerProcess];
  for (ClientReader& r : readers) {
    r.id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
    if (r.id < 0 || r.id > 15) return 11;
    if (lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, r.id, nullptr, 0) != 0) return 12;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClientsPerProcess; ++c) {
    threads.emplace_back([&, c] { readers[c].Run(lib, process, c, stop); });
  }
  const bool ready = WaitUntil(
      [&] {
        return std::all_of(std::begin(readers), std::end(readers),
                           [](const ClientReader& r) { return r.lastNumber >= 0; });
      },
      60s);
  if (ready) Touch(PrefixFile("ready-" + std::to_string(process)));
  WaitForFile("stop", 600s);
  stop = true;
  for (std::thread& t : threads) t.join();
  std::ostringstream out;
  for (int c = 0; c < kClientsPerProcess; ++c) {
    const ClientReader& r = readers[c];
    out << "client " << c << " received " << r.received << " duplicates " << r.duplicates
        << " lost_outside " << r.lostOutside << " other_errors " << r.otherErrors << "\n";
    for (const Episode& e : r.episodes) {
      out << "episode " << c << " " << e.lostNs << " " << e.freshNs << "\n";
    }
  }
  WriteWhole("result-" + std::to_string(process), out.str());
  for (ClientReader& r : readers) {
    if (lib.ClientDisconnect(r.id) != 0) return 13;
  }
  return ready ? 0 : 14;
}

// The zelsim program with a pipe on its standard input.
class ZelsimProgram {
 public:
  explicit ZelsimProgram(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      const std::string path = BinDirectory() + "/zelsim";
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(fds[0]);
    input_ = fds[1];
  }
  ~ZelsimProgram() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  ZelsimProgram(const ZelsimProgram&) = delete;
  ZelsimProgram& operator=(const ZelsimProgram&) = delete;

  bool Command(const std::string& line) {
    const std::string text = line + "\n";
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// One fault: its commands, the pause between them, and how long after the last command the
// adapter is back (the fault's end, from which resumption is timed).
struct Fault {
  const char* name;
  std::vector<std::string> commands;
  std::chrono::milliseconds between;
  std::chrono::milliseconds lasts;
};

int CountFiles(const std::string& prefix, const std::string& suffix) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::getenv("ZEL_PREFIX"))) {
    const std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++count;
    }
  }
  return count;
}

struct ClientResult {
  int received = 0, duplicates = 0, lostOutside = 0, otherErrors = 0;
  std::vector<Episode> episodes;
};

std::vector<ClientResult> ReadResults() {
  std::vector<ClientResult> all;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(PrefixFile("result-" + std::to_string(p)));
    std::vector<ClientResult> mine(kClientsPerProcess);
    std::string word;
    while (in >> word) {
      int c = 0;
      if (word == "client") {
        std::string label;
        in >> c;
        ClientResult& r = mine.at(c);
        in >> label >> r.received >> label >> r.duplicates >> label >> r.lostOutside >> label >>
            r.otherErrors;
      } else if (word == "episode") {
        Episode e;
        in >> c >> e.lostNs >> e.freshNs;
        mine.at(c).episodes.push_back(e);
      }
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  return all;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// Sixteen clients of its own load the machine: ctest runs it alone (tests/fault/CMakeLists.txt).
TEST(LinkFaultSequence, EveryClientIsToldAndResumesAfterEachFault) {
  const Fault faults[] = {
      {"carrier_off_3s", {"carrier off", "carrier on"}, 3000ms, 0ms},
      {"reset_300", {"reset 300"}, 0ms, 300ms},
      {"flicker_400", {"flicker 400"}, 0ms, 400ms},
      {"unplug_replug", {"unplug", "replug"}, 2000ms, 0ms},
      {"reset_2000", {"reset 2000"}, 0ms, 2000ms},
  };
  constexpr int kFaults = static_cast<int>(std::size(faults));

  TempPrefix prefix;
  WriteIni(ShippedIni());
  const std::string log = PrefixFile("numbered.log");
  WriteReplayLog(log);
  ZelsimProgram zelsim({"--serial", "line", "--link-dosdevice", "com1", "--replay", log, "--quiet"});
  ASSERT_TRUE(WaitUntil([] { return FileExists(PrefixFile("dosdevices/com1")); }, 30s));

  std::vector<ChildProcess> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(ChildProcess::Start("fault_sequence_clients", {std::to_string(p)}));
  }
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_TRUE(WaitForFile("ready-" + std::to_string(p), 120s))
        << "clients of process " << p << " never all had traffic; the process "
        << (children[p].Running() ? "still runs" : "ended with " + std::to_string(children[p].Wait()));
  }

  // Each fault starts once every client has fresh traffic again after the one before.
  std::vector<int64_t> endNs(kFaults, 0);
  std::vector<int64_t> startNs(kFaults, 0);
  for (int f = 0; f < kFaults; ++f) {
    const Fault& fault = faults[f];
    startNs[f] = NowNs();
    for (size_t i = 0; i < fault.commands.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(fault.between);  // the fault's own length
      ASSERT_TRUE(zelsim.Command(fault.commands[i]));
    }
    endNs[f] = NowNs() + std::chrono::nanoseconds(fault.lasts).count();
    const std::string suffix = "-" + std::to_string(f + 1);
    const bool allBack = WaitUntil([&] { return CountFiles("fresh-", suffix) == kClients; }, 30s);
    if (!allBack) {
      ADD_FAILURE() << fault.name << ": " << CountFiles("fresh-", suffix) << " of " << kClients
                    << " clients had fresh traffic again within 30 s";
      break;
    }
  }

  Touch(PrefixFile("stop"));
  for (ChildProcess& child : children) EXPECT_EQ(child.Wait(60s), 0);
  EXPECT_TRUE(SimulatedSystem::WaitServerGone());

  const std::vector<ClientResult> results = ReadResults();
  ASSERT_EQ(results.size(), static_cast<size_t>(kClients));
  for (int c = 0; c < kClients; ++c) {
    const ClientResult& r = results[c];
    EXPECT_EQ(r.duplicates, 0) << "client " << c;
    // Printed, not asserted: on a machine so busy that the server does not read the line for
    // a second, the simulator drops what it could not send (as a real line overruns).
    Figure("client_" + std::to_string(c) + "_lost_outside_faults", r.lostOutside, "messages");
    EXPECT_EQ(r.otherErrors, 0) << "client " << c;
    EXPECT_EQ(r.episodes.size(), static_cast<size_t>(kFaults))
        << "client " << c << ": told of a loss this many times";
  }
  for (int f = 0; f < kFaults; ++f) {
    int told = 0, resumed = 0;
    std::vector<double> resumeMs;
    for (const ClientResult& r : results) {
      if (static_cast<int>(r.episodes.size()) <= f) continue;
      const Episode& e = r.episodes[f];
      if (e.lostNs >= startNs[f]) ++told;
      if (e.freshNs > 0) {
        ++resumed;
        resumeMs.push_back(static_cast<double>(e.freshNs - endNs[f]) / 1e6);
      }
    }
    std::printf("[ fault    ] %-15s told %2d/%d resumed %2d/%d, ms after its end: min %.0f "
                "median %.0f max %.0f\n",
                faults[f].name, told, kClients, resumed, kClients, Percentile(resumeMs, 0),
                Percentile(resumeMs, 0.5), Percentile(resumeMs, 1));
    Figure(std::string(faults[f].name) + "_resumed_max", Percentile(resumeMs, 1), "ms");
    EXPECT_EQ(told, kClients) << faults[f].name;
    EXPECT_EQ(resumed, kClients) << faults[f].name;
  }
}

}  // namespace
}  // namespace zel::test
