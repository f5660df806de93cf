// Time through the whole stack, as an application meets it: the real libVRXRP32.so loaded
// with dlopen, the real zelserv it starts, the simulated adapter on the virtual null-modem
// (115200 baud, line time on) in this process, one J1939 client passing all.
//
//  - Receive latency: the adapter takes a numbered message from its bus every ~20 ms (spaced
//    at random, so that it meets the status-poll chain at every phase) and sends it alone in
//    a frame; measured from the moment the frame's last byte left the adapter to the moment
//    RP1210_ReadMessage (blocking) returns it.
//  - Echo round trip: RP1210_SendMessage (blocking) of a numbered message with echo on, until
//    RP1210_ReadMessage returns its echoed copy. The stack's share is the total minus the
//    time the adapter owed an answer: from each frame's arrival at the adapter to the next
//    frame it sent (its own delay, the line's time and the quiet gap it keeps after a frame,
//    also while a status poll sent before the message was outstanding).
//
// Prints percentiles of each; a message that never arrives fails the run (exit 2).
//
//   latency_bench [messages, default 500] [gap ms, default 15]

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zel/rp1210a.h"
#include "zelsim/device_socket.h"
#include "zelsim/serial_device.h"
#include "zelsim/sim_adapter.h"

namespace {

using namespace zel;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kMagic0 = 0xA5;
constexpr uint8_t kMagic1 = 0x5A;

std::string BesideSelf(const char* name) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/') + 1) + name;
}

// Numbers stay clear of 0x10, so that they stand in frames unescaped.
void PutNumber(uint8_t* at, int n) {
  at[0] = kMagic0;
  at[1] = kMagic1;
  at[2] = static_cast<uint8_t>(0x20 + n / 100);
  at[3] = static_cast<uint8_t>(0x20 + n % 100);
}

// The number a message or frame carries, or -1.
int FindNumber(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (bytes[i] == kMagic0 && bytes[i + 1] == kMagic1) {
      return (bytes[i + 2] - 0x20) * 100 + (bytes[i + 3] - 0x20);
    }
  }
  return -1;
}

struct Library {
  void* handle = nullptr;
  decltype(&RP1210_ClientConnect) ClientConnect = nullptr;
  decltype(&RP1210_ClientDisconnect) ClientDisconnect = nullptr;
  decltype(&RP1210_SendMessage) SendMessage = nullptr;
  decltype(&RP1210_ReadMessage) ReadMessage = nullptr;
  decltype(&RP1210_SendCommand) SendCommand = nullptr;

  bool Load() {
    handle = dlopen(BesideSelf("libVRXRP32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    ClientConnect = reinterpret_cast<decltype(ClientConnect)>(dlsym(handle, "RP1210_ClientConnect"));
    ClientDisconnect =
        reinterpret_cast<decltype(ClientDisconnect)>(dlsym(handle, "RP1210_ClientDisconnect"));
    SendMessage = reinterpret_cast<decltype(SendMessage)>(dlsym(handle, "RP1210_SendMessage"));
    ReadMessage = reinterpret_cast<decltype(ReadMessage)>(dlsym(handle, "RP1210_ReadMessage"));
    SendCommand = reinterpret_cast<decltype(SendCommand)>(dlsym(handle, "RP1210_SendCommand"));
    return ClientConnect && ClientDisconnect && SendMessage && ReadMessage && SendCommand;
  }
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * values.size()));
  return values[at];
}

void PrintPercentiles(const char* what, const std::vector<double>& ms, double goalP99) {
  std::printf("    %-34s n=%zu  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f ms", what, ms.size(),
              Percentile(ms, 50), Percentile(ms, 90), Percentile(ms, 99), Percentile(ms, 100));
  if (goalP99 > 0) std::printf("  (p99 goal %.1f ms: %.2fx)", goalP99, Percentile(ms, 99) / goalP99);
  std::printf("\n");
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Fail(const std::string& why) {
  std::fprintf(stderr, "latency_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = std::min(argc > 1 ? std::atoi(argv[1]) : 500, 7999);
  const uint32_t gapMs = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 15;

  char prefixTemplate[] = "/tmp/zelbench-XXXXXX";
  if (mkdtemp(prefixTemplate) == nullptr) return Fail("no temporary prefix");
  const std::string prefix = prefixTemplate;
  setenv("ZEL_PREFIX", prefix.c_str(), 1);

  // Application firmware 2.4: one the shipped INI's FirmWareVersion accepts.
  sim::AdapterIdentity identity;
  identity.applicationVersion[0] = 2;
  identity.applicationVersion[1] = 4;
  sim::SimAdapter adapter({}, identity);
  adapter.Start();
  sim::SerialDeviceOptions line;
  line.gapMs = gapMs;
  std::string error;
  auto device = sim::SerialDevice::NullModem(adapter, prefix + "/line.sock", line, error);
  if (!device || !sim::LinkDosDevice("com1", device->Path(), error)) return Fail(error);
  {
    std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/config/VRXRP32.INI");
    std::ofstream out(prefix + "/VRXRP32.INI");
    out << in.rdbuf();
  }
  Library lib;
  if (!lib.Load()) return Fail(std::string("libVRXRP32.so: ") + dlerror());

  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (id < 0 || id > 127) return Fail("connect answered " + std::to_string(id));
  lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, id, nullptr, 0);
  const auto setUp = Clock::now();
  while (!adapter.Snapshot().filters[1].passAll) {
    if (Clock::now() - setUp > std::chrono::seconds(10)) return Fail("the adapter never passed all");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> spacing(15, 25);

  // Receive latency.
  std::vector<double> receive;
  // A message read after its own wait ended (over 2 s) is late, not lost: it still counts
  // as delivered, without a time.
  const auto receiveStart = Clock::now();
  std::vector<bool> seen(static_cast<size_t>(messages), false);
  int late = 0;
  auto note = [&](const char* buffer, int16_t size) {
    const int m = size > 0 ? FindNumber(reinterpret_cast<const uint8_t*>(buffer),
                                        static_cast<size_t>(size))
                           : -1;
    if (m >= 0 && m < messages) seen[static_cast<size_t>(m)] = true;
    return m;
  };
  for (int n = 0; n < messages; ++n) {
    uint8_t data[8] = {};
    PutNumber(data, n);
    adapter.Receive(sim::BusMessage::J1939(0xF004, 3, 0x00, 0xFF, data, 8));
    char buffer[64];
    int got = -1;
    Clock::time_point readAt;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got != n && Clock::now() < deadline) {
      const int16_t size = lib.ReadMessage(id, buffer, sizeof buffer, 1);
      readAt = Clock::now();
      got = note(buffer, size);
    }
    if (got != n) {
      ++late;
      continue;
    }
    // The simulator notes a frame's departure just after sending it: the message can be read
    // before the note is there.
    bool timed = false;
    for (const auto noted = Clock::now(); !timed && Clock::now() - noted < std::chrono::seconds(1);) {
      for (const auto& d : device->Departures()) {
        if (FindNumber(d.bytes.data(), d.bytes.size()) == n) {
          receive.push_back(Ms(readAt - d.at));
          timed = true;
        }
      }
      if (!timed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(spacing(random)));
  }
  // Stragglers.
  for (auto quiet = Clock::now(); Clock::now() - quiet < std::chrono::seconds(2);) {
    char buffer[64];
    const int16_t size = lib.ReadMessage(id, buffer, sizeof buffer, 0);
    if (note(buffer, size) >= 0) {
      quiet = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const int lost = static_cast<int>(std::count(seen.begin(), seen.end(), false));
  const double receiveSeconds = Ms(Clock::now() - receiveStart) / 1000.0;

  // Echo round trip.
  uint8_t on = 1;
  lib.SendCommand(RP1210_Echo_Transmitted_Messages, id, reinterpret_cast<char*>(&on), 1);
  std::vector<double> echoTotal;
  std::vector<double> echoStack;
  std::vector<double> echoToAdapter;
  int echoLost = 0;
  const int echoes = std::max(messages / 2, 1);
  for (int n = 0; n < echoes; ++n) {
    uint8_t message[14] = {0x04, 0xF0, 0x00, 0x03, 0x00, 0xFF};
    PutNumber(message + 6, n);
    const auto sentAt = Clock::now();
    if (lib.SendMessage(id, reinterpret_cast<char*>(message), sizeof message, 0, 1) != 0) {
      ++echoLost;
      continue;
    }
    char buffer[64];
    int got = -1;
    Clock::time_point readAt;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got != n && Clock::now() < deadline) {
      const int16_t size = lib.ReadMessage(id, buffer, sizeof buffer, 1);
      readAt = Clock::now();
      if (size > 0) got = FindNumber(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(size));
    }
    if (got != n) {
      ++echoLost;
      continue;
    }
    // Outside the stack: every stretch in which the adapter owed an answer (from a frame's
    // arrival at the adapter to the next frame the adapter sent; that covers its own delay,
    // the line's time and the quiet gap it keeps), within the round trip.
    const auto arrivals = device->Arrivals();
    const auto departures = device->Departures();
    Clock::time_point arrivedAt{};
    std::vector<std::pair<Clock::time_point, Clock::time_point>> owed;
    for (const auto& a : arrivals) {
      if (FindNumber(a.bytes.data(), a.bytes.size()) == n) arrivedAt = a.at;
      Clock::time_point answeredAt = readAt;
      for (const auto& d : departures) {
        if (d.at > a.at) {
          answeredAt = std::min(answeredAt, d.at);
        }
      }
      const auto from = std::max(a.at, sentAt);
      if (answeredAt > from) owed.emplace_back(from, answeredAt);
    }
    if (arrivedAt == Clock::time_point{}) {
      ++echoLost;
      continue;
    }
    std::sort(owed.begin(), owed.end());
    double outside = 0;
    Clock::time_point covered = sentAt;
    for (const auto& [from, to] : owed) {
      const auto start = std::max(from, covered);
      if (to > start) {
        outside += Ms(to - start);
        covered = to;
      }
    }
    echoTotal.push_back(Ms(readAt - sentAt));
    echoToAdapter.push_back(Ms(arrivedAt - sentAt));
    echoStack.push_back(Ms(readAt - sentAt) - outside);
    std::this_thread::sleep_for(std::chrono::milliseconds(spacing(random)));
  }

  lib.ClientDisconnect(id);
  dlclose(lib.handle);
  // The server ends with its last client; the adapter goes after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  device.reset();
  adapter.Stop();
  std::filesystem::remove_all(prefix);

  std::printf("one J1939 client through libVRXRP32.so, adapter on the virtual null-modem "
              "(115200 baud, gap %u ms)\n", gapMs);
  std::printf("  receive: frame's last byte sent -> RP1210_ReadMessage returns (%.1f s, %d lost, "
              "%d later than 2 s)\n", receiveSeconds, lost, late);
  PrintPercentiles("latency", receive, 1.0);
  std::printf("  echo: RP1210_SendMessage -> echoed copy read (%d lost)\n", echoLost);
  PrintPercentiles("total", echoTotal, 0);
  PrintPercentiles("send -> frame at the adapter", echoToAdapter, 0);
  PrintPercentiles("stack's share", echoStack, 2.0);
  return lost + echoLost == 0 ? 0 : 2;
}
