// zelserv under load, as a process of its own, with 16 clients written on src/ipc (the
// test-side client of tests/server/core) that connect J1939, pass all and drain their input
// queues with blocking reads, as applications do.
//
//  - Load: the simulated adapter streams numbered J1939 messages over a pseudo-terminal
//    without line time (frames only spaced by the simulator's gap), fed as fast as the line
//    takes them. Prints deliveries per second (every message counts once per client) and
//    zelserv's CPU per 1000 messages. Every client must get every message once and in order:
//    a message lost, duplicated or reordered for any client fails the run (exit 1).
//  - Full line: the same over the virtual null-modem at 115200 baud with line time and the
//    simulator's default gap (15 ms), the pace a real adapter keeps; the same checks.
//  - Idle: the 16 clients connected, the bus silent, the adapter on the virtual null-modem as
//    a real one would be (115200 baud), with the simulator's default gap (15 ms) and with a
//    faster adapter (5 ms); zelserv's CPU share, and its context switches per status poll.
//    The scheduler polls the adapter's status whenever it has nothing else to do, so its
//    idle cost is that of this poll chain. Beside it, the least a poll can cost on the
//    machine: a one-thread process woken by a socket at the same rate, answering once.
//
//   server_bench [load seconds, default 5] [idle seconds, default 10] [gap ms, default 10]

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/test_client.h"
#include "zelsim/device_socket.h"
#include "zelsim/serial_device.h"
#include "zelsim/sim_adapter.h"

extern char** environ;

namespace {

using namespace zel;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 16;

// Context switches of all threads of a process, voluntary and not.
uint64_t ContextSwitches(pid_t pid) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of a process, in milliseconds: the scheduler's own account of the time each of
// its threads ran (finer than the clock-tick counts of /proc/<pid>/stat, which charge a
// whole tick to whoever runs when it strikes).
double CpuMs(pid_t pid) {
  uint64_t ns = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    uint64_t running = 0;
    if (schedstat >> running) ns += running;
  }
  return static_cast<double>(ns) / 1e6;
}

std::string BesideSelf(const char* program) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/') + 1) + program;
}

// zelserv and 16 connected clients against a simulated adapter, in a prefix of their own.
class Rig {
 public:
  Rig(bool pty, uint32_t gapMs) {
    char prefixTemplate[] = "/tmp/zelbench-XXXXXX";
    if (mkdtemp(prefixTemplate) == nullptr) {
      error = "no temporary prefix";
      return;
    }
    prefix = prefixTemplate;
    setenv("ZEL_PREFIX", prefix.c_str(), 1);
    sim::SimOptions options;
    options.maxPendingRecords = 16384;
    adapter = std::make_unique<sim::SimAdapter>(options);
    sim::SerialDeviceOptions line;
    if (pty) {
      line.wireTime = false;
      line.gapMs = gapMs;
      device = sim::SerialDevice::Pty(*adapter, line, error);
    } else {
      line.gapMs = gapMs;
      device = sim::SerialDevice::NullModem(*adapter, prefix + "/line.sock", line, error);
    }
    if (!device || !sim::LinkDosDevice("com1", device->Path(), error)) return;
    const std::string path = BesideSelf("zelserv");
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&server, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      error = "zelserv did not start";
      return;
    }
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<test::TestClient>());
      test::ConnectOptions connect;
      connect.kind = 3;
      connect.inputQueueSize = 16 * 128000;
      const uint16_t status = clients.back()->Connect(connect);
      if (status != 0) {
        error = "connect answered " + std::to_string(status);
        return;
      }
      if (clients.back()->SetAllFiltersPass() != 0) {
        error = "pass-all refused";
        return;
      }
    }
    const auto start = Clock::now();
    while (!adapter->Snapshot().filters[1].passAll) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        error = "the adapter never passed all";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ready = true;
  }

  // Disconnects the clients and waits for zelserv to end; answers its exit code.
  int Finish() {
    for (auto& c : clients) c->Disconnect();
    clients.clear();
    int status = 0;
    if (server > 0) {
      const auto ending = Clock::now();
      while (waitpid(server, &status, WNOHANG) == 0) {
        if (Clock::now() - ending > std::chrono::seconds(20)) {
          kill(server, SIGKILL);
          waitpid(server, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    device.reset();
    if (!prefix.empty()) std::filesystem::remove_all(prefix);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string error;
  bool ready = false;
  std::string prefix;
  std::unique_ptr<sim::SimAdapter> adapter;
  std::unique_ptr<sim::SerialDevice> device;
  pid_t server = -1;
  std::vector<std::unique_ptr<test::TestClient>> clients;
};

// The least one status poll can cost on this machine: a process of one thread that sleeps in
// poll() on a socket, is woken by a 4-byte packet, takes it and answers with one send, as
// often per second as zelserv was polled. Answers its CPU time per poll in microseconds.
double FloorMicrosPerPoll(double pollsPerSecond, double seconds) {
  int pair[2];
  if (pollsPerSecond <= 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    uint8_t packet[16];
    for (;;) {
      pollfd pfd{pair[1], POLLIN, 0};
      poll(&pfd, 1, -1);
      if (recv(pair[1], packet, sizeof packet, 0) <= 0) _exit(0);
      send(pair[1], packet, 4, 0);
    }
  }
  close(pair[1]);
  if (child < 0) {
    close(pair[0]);
    return -1;
  }
  const auto period = std::chrono::duration<double>(1.0 / pollsPerSecond);
  const double cpu0 = CpuMs(child);
  const auto start = Clock::now();
  int rounds = 0;
  uint8_t packet[16] = {0x05};
  for (auto next = start; Clock::now() - start < std::chrono::duration<double>(seconds);) {
    next += std::chrono::duration_cast<Clock::duration>(period);
    std::this_thread::sleep_until(next);
    if (send(pair[0], packet, 4, 0) != 4 || recv(pair[0], packet, sizeof packet, 0) <= 0) break;
    ++rounds;
  }
  const double cpu = CpuMs(child) - cpu0;
  close(pair[0]);
  waitpid(child, nullptr, 0);
  return rounds > 0 ? cpu * 1000.0 / rounds : -1;
}

int Fail(Rig& rig) {
  std::fprintf(stderr, "server_bench: %s\n", rig.error.c_str());
  rig.Finish();
  return 1;
}

// Numbered J1939 messages through the adapter to 16 clients passing all, for `seconds` after a
// second's warm-up; every client checks that it gets each message once and in order. On a
// pseudo-terminal without line time (`pty`) the feed is as fast as zelserv takes it; on the
// virtual null-modem at 115200 baud with line time it is the pace of a real line.
struct LoadRun {
  std::string error;
  bool pty = false;
  uint32_t gapMs = 0;
  double seconds = 0, cpuMs = 0;
  uint64_t deliveries = 0, sent = 0, lost = 0, disordered = 0, adapterDropped = 0;
  int exit = -1;
};

LoadRun RunLoad(bool pty, uint32_t gapMs, double loadSeconds) {
  // Load: numbered messages, each client checks that it gets every one once and in order.
  LoadRun run;
  Rig load(pty, gapMs);
  if (!load.ready) {
    Fail(load);
    run.error = load.error;
    return run;
  }
  struct Tally {
    std::atomic<uint32_t> next{0};  // the number expected next
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> disordered{0};  // duplicated or out of order
  };
  std::vector<Tally> tallies(kClients);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> delivered{0};
  std::vector<std::thread> drains;
  for (int c = 0; c < kClients; ++c) {
    test::TestClient* client = load.clients[static_cast<size_t>(c)].get();
    Tally* tally = &tallies[static_cast<size_t>(c)];
    drains.emplace_back([&, client, tally] {
      uint8_t buffer[256];
      while (!stop.load()) {
        const int32_t n = client->Read(buffer, sizeof buffer, true, 200);
        // Timestamp (4), PGN (3), priority, source, destination, then the data: the number.
        if (n < 14) continue;
        delivered.fetch_add(1);
        const uint32_t number = static_cast<uint32_t>(buffer[10]) | buffer[11] << 8 |
                                buffer[12] << 16 | static_cast<uint32_t>(buffer[13]) << 24;
        const uint32_t expected = tally->next.load();
        if (number > expected) tally->lost.fetch_add(number - expected);
        if (number < expected) {
          tally->disordered.fetch_add(1);
        } else {
          tally->next.store(number + 1);
        }
      }
    });
  }
  // The feeder stays at most `kAhead` messages ahead of the slowest client, so the adapter's
  // queue never overflows: everything the bus carries must reach every client.
  const uint32_t kAhead = pty ? 8000 : 1000;
  std::atomic<uint32_t> fed{0};
  std::atomic<bool> stopFeeding{false};
  load.adapter->Start();
  std::thread feeder([&] {
    uint8_t data[8] = {0, 0, 0, 0, 0x65, 0x76, 0x87, 0x98};
    while (!stopFeeding.load()) {
      uint32_t slowest = UINT32_MAX;
      for (const Tally& t : tallies) slowest = std::min(slowest, t.next.load());
      if (fed.load() - slowest >= kAhead) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const uint32_t n = fed.load();
      for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(n >> (8 * i));
      load.adapter->Receive(sim::BusMessage::J1939(0xF004, 3, 0x00, 0xFF, data, 8));
      fed.store(n + 1);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up

  const uint64_t delivered0 = delivered.load();
  const double loadCpu0 = CpuMs(load.server);
  const auto load0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(loadSeconds));
  const uint64_t deliveries = delivered.load() - delivered0;
  const double loadCpu = CpuMs(load.server) - loadCpu0;
  const double loadTime = Seconds(Clock::now() - load0);
  stopFeeding.store(true);
  feeder.join();
  // The backlog drains; then every client must have had every message.
  const auto draining = Clock::now();
  auto allIn = [&] {
    for (const Tally& t : tallies) {
      if (t.next.load() < fed.load()) return false;
    }
    return true;
  };
  while (!allIn() && Clock::now() - draining < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  for (auto& t : drains) t.join();
  load.adapter->Stop();
  const uint64_t sent = fed.load();
  const uint64_t adapterDropped = load.adapter->Stats().trafficDropped;
  uint64_t lost = 0, disordered = 0;
  for (const Tally& t : tallies) {
    lost += t.lost.load() + (sent - std::min<uint64_t>(sent, t.next.load()));
    disordered += t.disordered.load();
  }
  run.exit = load.Finish();
  run.pty = pty;
  run.gapMs = gapMs;
  run.seconds = loadTime;
  run.cpuMs = loadCpu;
  run.deliveries = deliveries;
  run.sent = sent;
  run.lost = lost;
  run.disordered = disordered;
  run.adapterDropped = adapterDropped;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const double idleSeconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const uint32_t gapMs = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 10;

  // Load: as fast as the line takes it, then a real line's pace.
  const LoadRun fast = RunLoad(true, gapMs, loadSeconds);
  if (!fast.error.empty()) return 1;
  const LoadRun line = RunLoad(false, 15, loadSeconds);
  if (!line.error.empty()) return 1;

  // Idle, with the simulator's default gap and with a faster adapter.
  struct IdleRun {
    uint32_t gap;
    double seconds, cpuMs, polls, switches, longestPauseMs;
    int exit;
    double floorMicros;
  };
  std::vector<IdleRun> idleRuns;
  for (uint32_t gap : {15u, 5u}) {
    Rig idle(false, gap);
    if (!idle.ready) return Fail(idle);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t polls0 = idle.adapter->HostFrames().size();
    const double cpu0 = CpuMs(idle.server);
    const uint64_t switches0 = ContextSwitches(idle.server);
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double cpu = CpuMs(idle.server) - cpu0;
    const uint64_t switches = ContextSwitches(idle.server) - switches0;
    const double seconds = Seconds(Clock::now() - idle0);
    size_t polls = 0;
    const auto frames = idle.adapter->HostFrames();
    for (size_t i = std::min(polls0, frames.size()); i < frames.size(); ++i) {
      polls += !frames[i].empty() && frames[i][0] == 0x05;
    }
    // The longest pause of the poll chain over the last frames from the host.
    double longestPause = 0;
    const auto arrivals = idle.device->Arrivals();
    for (size_t i = 1; i < arrivals.size(); ++i) {
      longestPause = std::max(longestPause,
                              std::chrono::duration<double, std::milli>(arrivals[i].at -
                                                                        arrivals[i - 1].at)
                                  .count());
    }
    const int exit = idle.Finish();
    const double floor =
        FloorMicrosPerPoll(static_cast<double>(polls) / seconds, std::min(idleSeconds, 5.0));
    idleRuns.push_back({gap, seconds, cpu, static_cast<double>(polls),
                        static_cast<double>(switches), longestPause, exit, floor});
  }

  std::printf("zelserv, %d J1939 clients passing all\n", kClients);
  for (const LoadRun* r : {&fast, &line}) {
    const double perSecond = static_cast<double>(r->deliveries) / r->seconds;
    const double messages = static_cast<double>(r->deliveries) / kClients;
    if (r->pty) {
      std::printf("  load (pseudo-terminal without line time, gap %u ms), %.1f s:\n", r->gapMs,
                  r->seconds);
      std::printf("    %.0f deliveries per second (goal 100000: %.2fx)\n", perSecond,
                  perSecond / 100000.0);
    } else {
      std::printf("  full line (virtual null-modem, 115200 baud with line time, gap %u ms), "
                  "%.1f s:\n",
                  r->gapMs, r->seconds);
      std::printf("    %.0f messages per second to each client, %.0f deliveries per second\n",
                  messages / r->seconds, perSecond);
    }
    std::printf("    %llu numbered messages: %llu lost, %llu duplicated or reordered over all "
                "clients (the adapter dropped %llu)\n",
                static_cast<unsigned long long>(r->sent), static_cast<unsigned long long>(r->lost),
                static_cast<unsigned long long>(r->disordered),
                static_cast<unsigned long long>(r->adapterDropped));
    std::printf("    zelserv CPU %.0f ms (%.1f%% of one core): %.2f ms per 1000 messages routed\n",
                r->cpuMs, 100.0 * r->cpuMs / (r->seconds * 1000.0),
                messages > 0 ? r->cpuMs / (messages / 1000.0) : 0.0);
  }
  for (const IdleRun& r : idleRuns) {
    std::printf("  idle (virtual null-modem, 115200 baud, gap %u ms), %.1f s:\n", r.gap, r.seconds);
    std::printf("    zelserv CPU %.0f ms: %.2f%% of one core (goal 0.3%%: %.2fx); %.0f status "
                "polls/s, %.1f context switches per poll\n",
                r.cpuMs, 100.0 * r.cpuMs / (r.seconds * 1000.0),
                100.0 * r.cpuMs / (r.seconds * 1000.0) / 0.3, r.polls / r.seconds,
                r.polls > 0 ? r.switches / r.polls : 0.0);
    std::printf("    longest pause between frames from the host (last %d): %.1f ms\n", 256,
                r.longestPauseMs);
    const double pollRate = r.polls / r.seconds;
    if (r.polls > 0 && r.floorMicros > 0) {
      std::printf("    per poll: zelserv %.1f us; the least a poll costs here (one thread woken by "
                  "a socket, one send back) %.1f us, %.2f%% of one core at this rate\n",
                  r.cpuMs * 1000.0 / r.polls, r.floorMicros, r.floorMicros * pollRate / 1e4);
    }
  }
  std::printf("  zelserv exit codes %d, %d", fast.exit, line.exit);
  for (const IdleRun& r : idleRuns) std::printf(", %d", r.exit);
  std::printf("\n");
  bool failed = false;
  for (const LoadRun* r : {&fast, &line}) {
    failed = failed || r->lost != 0 || r->disordered != 0 || r->adapterDropped != 0;
  }
  if (failed) std::printf("  FAILED: a message was lost, duplicated or reordered\n");
  return failed ? 1 : 0;
}
