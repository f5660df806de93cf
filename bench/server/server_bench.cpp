// zelserv under load, as a process of its own, with 16 clients written on src/ipc (the
// test-side client of tests/server/core) that connect J1939, pass all and drain their input
// queues with blocking reads, as applications do.
//
//  - Load: the simulated adapter streams J1939 messages over a pseudo-terminal without line
//    time (frames only spaced by the simulator's gap, which covers the server's handling of
//    one frame). Prints deliveries per second (every message counts once per client), the
//    share of the adapter's messages each client got, and zelserv's CPU per 1000 messages.
//  - Idle: the 16 clients connected, the bus silent, the adapter on the virtual null-modem as
//    a real one would be (115200 baud, the simulator's default gap); zelserv's CPU share.
//    The scheduler polls the adapter's status whenever it has nothing else to do, so its
//    idle cost is that of this poll chain.
//
//   server_bench [load seconds, default 5] [idle seconds, default 10] [gap ms, default 10]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU time of a process, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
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

int Fail(Rig& rig) {
  std::fprintf(stderr, "server_bench: %s\n", rig.error.c_str());
  rig.Finish();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const double idleSeconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const uint32_t gapMs = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 10;

  // Load.
  Rig load(true, gapMs);
  if (!load.ready) return Fail(load);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> delivered{0};
  std::vector<std::thread> drains;
  for (auto& c : load.clients) {
    test::TestClient* client = c.get();
    drains.emplace_back([&, client] {
      uint8_t buffer[256];
      while (!stop.load()) {
        if (client->Read(buffer, sizeof buffer, true, 200) > 0) delivered.fetch_add(1);
      }
    });
  }
  const uint8_t data[8] = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98};
  const sim::BusMessage message = sim::BusMessage::J1939(0xF004, 3, 0x00, 0xFF, data, 8);
  // 40 generators of one message per millisecond: more than the line carries, so a full
  // batch is always waiting.
  for (int g = 0; g < 40; ++g) load.adapter->AddGenerator(message, 1, 0, sim::SimAdapter::NowMs());
  load.adapter->Start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up

  const uint64_t delivered0 = delivered.load();
  const uint64_t sent0 = load.adapter->Stats().trafficRecords;
  const double loadCpu0 = CpuMs(load.server);
  const auto load0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(loadSeconds));
  const uint64_t deliveries = delivered.load() - delivered0;
  const double loadCpu = CpuMs(load.server) - loadCpu0;
  const double loadTime = Seconds(Clock::now() - load0);
  load.adapter->Stop();
  // Every message the adapter took in the window has reached the host once the backlog is
  // gone; what the clients got of it shows in the share below.
  const uint64_t sent = load.adapter->Stats().trafficRecords - sent0;
  stop.store(true);
  for (auto& t : drains) t.join();
  const int loadExit = load.Finish();

  // Idle.
  Rig idle(false, 0);
  if (!idle.ready) return Fail(idle);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleCpu0 = CpuMs(idle.server);
  const auto idle0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleCpu = CpuMs(idle.server) - idleCpu0;
  const double idleTime = Seconds(Clock::now() - idle0);
  size_t polls = 0;
  for (const auto& f : idle.adapter->HostFrames()) polls += !f.empty() && f[0] == 0x05;
  const int idleExit = idle.Finish();

  const double perSecond = static_cast<double>(deliveries) / loadTime;
  const double messages = static_cast<double>(deliveries) / kClients;
  std::printf("zelserv, %d J1939 clients passing all\n", kClients);
  std::printf("  load (pseudo-terminal without line time, gap %u ms), %.1f s:\n", gapMs, loadTime);
  std::printf("    %.0f deliveries per second (goal 100000: %.2fx)\n", perSecond,
              perSecond / 100000.0);
  std::printf("    each client got %.1f%% of the %llu messages the adapter took from the bus\n",
              sent > 0 ? 100.0 * messages / static_cast<double>(sent) : 0.0,
              static_cast<unsigned long long>(sent));
  std::printf("    zelserv CPU %.0f ms (%.1f%% of one core): %.2f ms per 1000 messages routed\n",
              loadCpu, 100.0 * loadCpu / (loadTime * 1000.0),
              messages > 0 ? loadCpu / (messages / 1000.0) : 0.0);
  std::printf("  idle (virtual null-modem, 115200 baud), %.1f s:\n", idleTime);
  std::printf("    zelserv CPU %.0f ms: %.2f%% of one core (goal 0.5%%); ~%.0f status polls/s\n",
              idleCpu, 100.0 * idleCpu / (idleTime * 1000.0),
              static_cast<double>(polls) / (idleTime + 1.0));
  std::printf("  zelserv exit codes %d, %d\n", loadExit, idleExit);
  return 0;
}
