// ISO15765 through the whole stack: the real libVRXRP32.so and zelserv with its ISO-TP
// engine, the simulated adapter on the virtual null-modem (115200 baud, line time on) and a
// simulated UDS ECU on 7E0 / 7E8 in this process.
//
//  - The link's own frame rate: a CAN client sends 8-byte frames with blocking sends (each
//    waits for the adapter's transmit confirmation, as the engine's frames do).
//  - A 4095-byte request to the ECU (block size 0, STmin 0 asked of us): from the send to its
//    confirmation; frames per second, as a ratio to the link's rate.
//  - A 4095-byte answer from the ECU (we ask block size 0, STmin 0): from the First Frame on
//    the bus to the whole message read by the application; frames per second, as a ratio to
//    the link's rate.
//  - First Frame to Flow Control as the bus sees it: from the ECU putting its First Frame on
//    the bus to the engine's Flow Control arriving there, over many VIN reads; p50 / p99
//    (ISO 15765-2 allows the receiver up to N_Br; the goal here is well under 10 ms).
//
//   isotp_bench [VIN reads, default 200] [gap ms, default 15]

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zel/rp1210a.h"
#include "zelsim/device_socket.h"
#include "zelsim/isotp_ecu.h"
#include "zelsim/serial_device.h"
#include "zelsim/sim_adapter.h"

namespace {

using namespace zel;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

std::string BesideSelf(const char* name) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/') + 1) + name;
}

struct Library {
  decltype(&RP1210_ClientConnect) ClientConnect = nullptr;
  decltype(&RP1210_SendMessage) SendMessage = nullptr;
  decltype(&RP1210_ReadMessage) ReadMessage = nullptr;
  decltype(&RP1210_SendCommand) SendCommand = nullptr;
  bool Load() {
    void* handle = dlopen(BesideSelf("libVRXRP32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    ClientConnect = reinterpret_cast<decltype(ClientConnect)>(dlsym(handle, "RP1210_ClientConnect"));
    SendMessage = reinterpret_cast<decltype(SendMessage)>(dlsym(handle, "RP1210_SendMessage"));
    ReadMessage = reinterpret_cast<decltype(ReadMessage)>(dlsym(handle, "RP1210_ReadMessage"));
    SendCommand = reinterpret_cast<decltype(SendCommand)>(dlsym(handle, "RP1210_SendCommand"));
    return ClientConnect && SendMessage && ReadMessage && SendCommand;
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Fail(const std::string& why) {
  std::fprintf(stderr, "isotp_bench: %s\n", why.c_str());
  return 1;
}

Bytes IsoMessage(const Bytes& data) {
  Bytes m{0, 0, 0, 0x07, 0xE0, 0};
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// Reads until an indication `wanted` (0 message, 1 confirmation) arrives; false after 30 s or
// on an error indication.
bool ReadIndication(Library& lib, int16_t client, uint8_t wanted, Bytes* data = nullptr) {
  std::vector<char> buffer(5000);
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(30)) {
    const int16_t n = lib.ReadMessage(client, buffer.data(), static_cast<int16_t>(buffer.size()), 0);
    if (n < 11) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const auto indication = static_cast<uint8_t>(buffer[4]);
    if (indication == 3 || (indication == 1 && buffer[11] != 0)) return false;
    if (indication != wanted) continue;
    if (data != nullptr) data->assign(buffer.begin() + 11, buffer.begin() + n);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 200;
  const uint32_t gapMs = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 15;

  char prefixTemplate[] = "/tmp/zelbench-XXXXXX";
  if (mkdtemp(prefixTemplate) == nullptr) return Fail("no temporary prefix");
  const std::string prefix = prefixTemplate;
  setenv("ZEL_PREFIX", prefix.c_str(), 1);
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
  sim::SimEcu ecu(adapter, {false, 0x7E0, 0x7E8});
  Bytes big(4092);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ecu.Uds().SetDid(0x0102, big);

  Library lib;
  if (!lib.Load()) return Fail(std::string("libVRXRP32.so: ") + dlerror());
  const int16_t can = lib.ClientConnect(0, 1, "CAN", 0, 0, 0);
  const int16_t iso = lib.ClientConnect(0, 1, "ISO15765", 0, 0, 0);
  if (can < 0 || can > 15 || iso < 0 || iso > 15) return Fail("connects failed");
  Bytes fc{0, 0, 0, 0x07, 0xE8, 0, 0, 0, 0x07, 0xE0, 0, 0, 0, 0xFF, 0xFF};
  lib.SendCommand(34, iso, reinterpret_cast<char*>(fc.data()), static_cast<int16_t>(fc.size()));
  // Only the ECU's answers: type 0, mask 7FF, header 7E8.
  Bytes filter{0, 0, 0, 0x07, 0xFF, 0, 0, 0, 0x07, 0xE8, 0};
  lib.SendCommand(9, iso, reinterpret_cast<char*>(filter.data()), static_cast<int16_t>(filter.size()));

  // The link's frame rate: blocking sends of 8-byte frames.
  constexpr int kLinkFrames = 300;
  char frame[] = {0, 0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8};
  auto start = Clock::now();
  for (int i = 0; i < kLinkFrames; ++i) {
    if (lib.SendMessage(can, frame, sizeof frame, 0, 1) != 0) return Fail("CAN send failed");
  }
  const double linkRate = kLinkFrames / Seconds(Clock::now() - start);

  // A 4095-byte request: FF + 585 CFs.
  const int requestFrames = 1 + (4095 - 6 + 6) / 7;
  Bytes request(4095, 0x55);
  request[0] = 0x36;
  Bytes m = IsoMessage(request);
  start = Clock::now();
  if (lib.SendMessage(iso, reinterpret_cast<char*>(m.data()), static_cast<int16_t>(m.size()), 0,
                      0) != 0) {
    return Fail("ISO15765 send failed");
  }
  if (!ReadIndication(lib, iso, 1)) return Fail("the 4095-byte request was not confirmed");
  const double sendRate = requestFrames / Seconds(Clock::now() - start);
  if (!ReadIndication(lib, iso, 0)) return Fail("no answer to the 4095-byte request");

  // A 4095-byte answer: from the ECU's First Frame on the bus to the message read.
  m = IsoMessage({0x22, 0x01, 0x02});
  const size_t sentBefore = ecu.SentFrames().size();
  lib.SendMessage(iso, reinterpret_cast<char*>(m.data()), static_cast<int16_t>(m.size()), 0, 0);
  Bytes answer;
  if (!ReadIndication(lib, iso, 0, &answer) || answer.size() != 4095) {
    return Fail("the 4095-byte answer did not arrive whole");
  }
  const uint64_t readAtUs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
  const auto sent = ecu.SentFrames();
  if (sent.size() <= sentBefore) return Fail("the ECU sent nothing");
  const double receiveRate = requestFrames / ((readAtUs - sent[sentBefore].atUs) / 1e6);

  // First Frame to Flow Control on the bus, over VIN reads.
  std::vector<double> delays;
  m = IsoMessage({0x22, 0xF1, 0x90});
  for (int r = 0; r < reads; ++r) {
    const size_t sentMark = ecu.SentFrames().size();
    const size_t seenMark = ecu.SeenFrames().size();
    lib.SendMessage(iso, reinterpret_cast<char*>(m.data()), static_cast<int16_t>(m.size()), 0, 0);
    if (!ReadIndication(lib, iso, 0)) return Fail("a VIN read failed");
    const auto sentNow = ecu.SentFrames();
    const auto seenNow = ecu.SeenFrames();
    uint64_t ff = 0, fcAt = 0;
    for (size_t i = sentMark; i < sentNow.size() && ff == 0; ++i) {
      if (sentNow[i].data[0] >> 4 == 1) ff = sentNow[i].atUs;
    }
    for (size_t i = seenMark; i < seenNow.size() && fcAt == 0; ++i) {
      if (seenNow[i].data[0] >> 4 == 3) fcAt = seenNow[i].atUs;
    }
    if (ff == 0 || fcAt < ff) return Fail("no First Frame / Flow Control pair seen");
    delays.push_back((fcAt - ff) / 1000.0);
  }

  std::printf("isotp_bench (line gap %u ms)\n", gapMs);
  std::printf("    link: %.0f frames/s (blocking 8-byte CAN sends)\n", linkRate);
  std::printf("    4095-byte request:  %4d frames, %.0f frames/s = %.2f x the link\n", requestFrames,
              sendRate, sendRate / linkRate);
  std::printf("    4095-byte answer:   %4d frames, %.0f frames/s = %.2f x the link\n", requestFrames,
              receiveRate, receiveRate / linkRate);
  std::printf("    First Frame to Flow Control on the bus: n=%zu p50 %.3f p99 %.3f max %.3f ms "
              "(goal well under 10 ms)\n",
              delays.size(), Percentile(delays, 50), Percentile(delays, 99),
              Percentile(delays, 100));
  return 0;
}
