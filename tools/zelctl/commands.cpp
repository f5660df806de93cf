// Each command is a short RP1210A session: connect, a few calls, disconnect. Errors are
// printed with the library's own text (RP1210_GetErrorMsg).

#include "zelctl/commands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "zel/rp1210a.h"

#ifdef _WIN32
// Windows has no message-window extension (an application there hands the library a real
// progress-bar window): zelctl downloads firmware there without showing progress.
namespace {
uint32_t ZEL_CreateMessageWindow() { return 0; }
int32_t ZEL_ReadWindowMessage(uint32_t, ZEL_WindowMessage*, uint32_t) { return 0; }
void ZEL_DestroyMessageWindow(uint32_t) {}
}  // namespace
constexpr bool kHasMessageWindows = false;
#else
constexpr bool kHasMessageWindows = true;
#endif

namespace zel::ctl {
namespace {

std::atomic<bool> stopRequested{false};

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadInput = 2;
constexpr size_t kReportBufferSize = 16384;  // the report is a few kilobytes

void PrintError(const char* what, int code, const std::string& context = {}) {
  char text[ZEL_RP1210_ERROR_TEXT_SIZE] = {};
  RP1210_GetErrorMsg(static_cast<int16_t>(code), text);
  std::fprintf(stderr, "zelctl: %s: error %d: %s%s%s\n", what, code < 0 ? -code : code, text,
               context.empty() ? "" : "\n  ", context.c_str());
}

uint64_t EpochMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// One connected client; disconnects when it goes out of scope.
class Session {
 public:
  ~Session() {
    if (id_ >= 0) {
      // The disconnect waits for the server as long as the request time-out, which a
      // monitor has lowered for its reads: 10 s again, as after the connect.
      uint8_t timeout[2] = {100, 100};
      RP1210_SendCommand(RP1210_Set_Request_Timeout, id_, reinterpret_cast<char*>(timeout), 2);
      const int16_t result = RP1210_ClientDisconnect(id_);
      if (result != 0) PrintError("disconnect", result);
    }
  }

  bool Connect(int16_t device, Protocol protocol, ZEL_RP1210_WINDOW window = 0) {
    const int16_t result = RP1210_ClientConnect(window, device, ProtocolName(protocol), 0, 0, 0);
    if (result < 0 || result > 127) {
      char what[64];
      std::snprintf(what, sizeof what, "connect %s on device %d", ProtocolName(protocol), device);
      PrintError(what, result, ConnectErrorContext(result, ProtocolName(protocol), device));
      return false;
    }
    // The server stamps messages with the milliseconds since the library claimed this
    // client's slot, a moment inside the connect: its end is the closest wall-clock time.
    connectEpochUs_ = EpochMicros();
    id_ = result;
    return true;
  }

  uint64_t ConnectEpochUs() const { return connectEpochUs_; }

  int16_t Id() const { return id_; }

  // The command; false (with the error printed) when it fails.
  bool Command(int16_t number, void* data, int16_t size, const char* what) {
    const int16_t result = RP1210_SendCommand(number, id_, static_cast<char*>(data), size);
    if (result != 0) {
      PrintError(what, result);
      return false;
    }
    return true;
  }

 private:
  int16_t id_ = -1;
  uint64_t connectEpochUs_ = 0;
};

// Reads until `seconds` have passed; answers the number of messages, or -1 (error printed).
// The client passes all filters and blocks at most 250 ms in each read.
long SampleTraffic(Session& session, double seconds) {
  if (!session.Command(RP1210_Set_All_Filters_States_to_Pass, nullptr, 0, "pass all")) return -1;
  uint8_t timeout[2] = {10, 25};
  if (!session.Command(RP1210_Set_Request_Timeout, timeout, 2, "request time-out")) return -1;
  static char buffer[2048];
  long count = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && !stopRequested) {
    const int16_t n = RP1210_ReadMessage(session.Id(), buffer, sizeof buffer, 1);
    if (n > 0) {
      ++count;
    } else if (n == -ERR_RX_QUEUE_FULL) {
      std::fprintf(stderr, "zelctl: messages lost: the receive queue was full\n");
    } else if (n != 0 && n != -ERR_COMMAND_TIMED_OUT) {
      PrintError("read", n);
      return -1;
    }
  }
  return count;
}

const char* OnOff(bool on, const char* yes, const char* no) { return on ? yes : no; }

// Traffic is left out here: the status ends with one line about it (see TrafficLine).
void PrintLinkStatus(const char* name, uint8_t bits, uint8_t clients, bool canBased) {
  std::printf("  %-6s clients %u, link %s", name, clients,
              OnOff(bits & 0x01, "active", "not active"));
  if (canBased && clients > 0) {
    std::printf(", %s%s%s", OnOff(bits & 0x04, "bus off", "bus not off"),
                OnOff(bits & 0x20, ", error active", ""),
                OnOff(bits & 0x40, ", error passive", ""));
  }
  std::printf("\n");
}

}  // namespace

void RequestStop() { stopRequested = true; }

int Monitor(int16_t device, const MonitorOptions& options) {
  Session session;
  if (!session.Connect(device, options.protocol)) return kFailed;
  if (!session.Command(RP1210_Set_All_Filters_States_to_Pass, nullptr, 0, "pass all")) {
    return kFailed;
  }
  // Blocking reads give up after 250 ms, so that Ctrl-C and the duration are noticed.
  uint8_t timeout[2] = {10, 25};
  if (!session.Command(RP1210_Set_Request_Timeout, timeout, 2, "request time-out")) {
    return kFailed;
  }
  std::fprintf(stderr, "zelctl: monitoring %s on device %d (client %d)\n",
               ProtocolName(options.protocol), device, session.Id());

  const auto start = std::chrono::steady_clock::now();
  auto timeUp = [&] {
    return options.durationS > 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
               options.durationS;
  };
  uint64_t received = 0;
  uint64_t notFrames = 0;
  bool linkDown = false;
  StampClock clock(options.relativeTimes ? 0 : session.ConnectEpochUs());
  static char buffer[2048];
  while (!stopRequested && !timeUp() && (options.count == 0 || received < options.count)) {
    const int16_t n = RP1210_ReadMessage(session.Id(), buffer, sizeof buffer, 1);
    if (n > 0) {
      linkDown = false;
      ++received;
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
      const auto length = static_cast<size_t>(n);
      clock.MessageRead(EpochMicros());
      if (options.j1939View && options.protocol == Protocol::kJ1939) {
        std::printf("%s\n", FormatJ1939View(bytes, length, clock).c_str());
      } else {
        const MessageLine line = FormatCandump(options.protocol, bytes, length, clock);
        if (line.text.empty()) {
          // too short for its protocol: nothing to show
        } else if (line.frame || options.protocol == Protocol::kJ1708) {
          std::printf("%s\n", line.text.c_str());
        } else {
          // Not a CAN frame: kept out of the candump log, which python-can's reader would
          // take line by line as frames; shown whole on standard error instead.
          ++notFrames;
          std::fprintf(stderr, "%s\n", line.text.c_str());
        }
      }
      if (std::ferror(stdout)) break;  // the reader has gone (e.g. zelctl ... | head)
    } else if (n == 0 || n == -ERR_COMMAND_TIMED_OUT) {
      continue;
    } else if (n == -ERR_RX_QUEUE_FULL) {
      // The queue overflowed while we were not reading: say so, and read on.
      std::fprintf(stderr, "zelctl: messages lost: the receive queue was full\n");
    } else if (n == -ERR_HARDWARE_NOT_RESPONDING) {
      if (!linkDown) std::fprintf(stderr, "zelctl: adapter link down, waiting\n");
      linkDown = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      PrintError("read", n);
      return kFailed;
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "zelctl: %llu messages received", static_cast<unsigned long long>(received));
  if (notFrames > 0) {
    std::fprintf(stderr, ", %llu of them longer than a CAN frame (not in the candump lines)",
                 static_cast<unsigned long long>(notFrames));
  }
  std::fprintf(stderr, "\n");
  return kOk;
}

int Send(int16_t device, const SendOptions& options) {
  std::vector<uint8_t> message;
  std::string error;
  const bool parsed =
      options.useJ1939Fields
          ? BuildJ1939Message(options.j1939Fields, options.message, message, error)
          : ParseMessage(options.protocol, options.message, message, error, options.j1708Priority);
  if (!parsed) {
    std::fprintf(stderr, "zelctl: %s\n", error.c_str());
    return kBadInput;
  }
  Session session;
  if (!session.Connect(device, options.protocol)) return kFailed;
  if (options.protocol == Protocol::kJ1939 && message.size() >= 15) {
    // Longer J1939 messages need the source address claimed first.
    uint8_t claim[10] = {message[4], 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!session.Command(RP1210_Protect_J1939_Address, claim, sizeof claim, "address claim")) {
      return kFailed;
    }
  }
  for (uint32_t i = 0; i < options.count && !stopRequested; ++i) {
    const int16_t result =
        RP1210_SendMessage(session.Id(), reinterpret_cast<const char*>(message.data()),
                           static_cast<int16_t>(message.size()), 0, 1);
    if (result != 0) {
      PrintError("send", result);
      return kFailed;
    }
  }
  std::printf("sent %s %s", ProtocolName(options.protocol), options.message.c_str());
  if (options.useJ1939Fields) {
    std::printf(" as %08X", J1939Identifier(message.data()));
  }
  if (options.count > 1) std::printf(" (%u times)", options.count);
  std::printf("\n");
  return kOk;
}

int Status(int16_t device, Protocol protocol, double sampleS) {
  Session session;
  if (!session.Connect(device, protocol)) return kFailed;

  char dllMajor[8] = {}, dllMinor[8] = {}, apiMajor[8] = {}, apiMinor[8] = {};
  RP1210_ReadVersion(dllMajor, dllMinor, apiMajor, apiMinor);
  std::printf("Library version %s.%s, API version %s.%s\n", dllMajor, dllMinor, apiMajor, apiMinor);

  char version[256] = {};
  if (session.Command(RP1210_Get_Version_Text, version, sizeof version - 1, "version")) {
    std::printf("%s\n", version);
  }
  uint8_t serial[4] = {};
  if (session.Command(RP1210_Get_Serial_Number, serial, sizeof serial, "serial number")) {
    std::printf("Serial number: %02X%02X%02X%02X\n", serial[0], serial[1], serial[2], serial[3]);
  }
  char dateSerial[11] = {};
  if (session.Command(RP1210_Get_Date_Serial_Number, dateSerial, 10, "date serial number")) {
    std::printf("Date serial number: %.10s\n", dateSerial);
  }

  uint8_t s[16] = {};
  const int16_t result =
      RP1210_GetHardwareStatus(session.Id(), reinterpret_cast<char*>(s), sizeof s, 0);
  if (result != 0) {
    PrintError("hardware status", result);
    return kFailed;
  }
  std::printf("Hardware status:");
  for (uint8_t b : s) std::printf(" %02X", b);
  std::printf("\n  adapter %s%s, %u clients\n", OnOff(s[0] & 0x01, "present", "not present"),
              OnOff(s[0] & 0x04, " (external device)", ""), s[1]);
  PrintLinkStatus("J1939", s[2], s[3], true);
  PrintLinkStatus("J1708", s[4], s[5], false);
  PrintLinkStatus("CAN", s[6], s[7], true);
  if (sampleS <= 0 || protocol == Protocol::kSip) {
    // Without a sample, the adapter's own traffic flags are all there is to say.
    std::printf("Bus traffic (as the adapter flags it): J1939 %s, J1708 %s, CAN %s%s\n",
                OnOff(s[2] & 0x02, "yes", "none"), OnOff(s[4] & 0x02, "yes", "none"),
                OnOff(s[6] & 0x02, "yes", "none"),
                protocol == Protocol::kSip ? " (a SIP client receives no bus messages to count)"
                                           : "");
    return kOk;
  }
  // A fresh client's queue is empty whatever the bus does: listen for a while.
  const long seen = SampleTraffic(session, sampleS);
  if (seen < 0) return kFailed;
  if (seen == 0) {
    std::printf("Bus traffic: none on %s in %.1f s\n", ProtocolName(protocol), sampleS);
  } else {
    std::printf("Bus traffic: yes, %ld %s messages in %.1f s\n", seen, ProtocolName(protocol),
                sampleS);
  }
  return kOk;
}

int Report(int16_t device, Protocol protocol) {
  Session session;
  if (!session.Connect(device, protocol)) return kFailed;
  // The text comes back with the command: the file is never opened again by its name.
  std::vector<char> report(kReportBufferSize, '\0');
  if (!session.Command(RP1210_Write_Information_Report, report.data(),
                       static_cast<int16_t>(report.size()), "information report")) {
    return kFailed;
  }
  const std::string text(report.data());
  if (text.empty()) {
    std::fprintf(stderr, "zelctl: the report ZELINFO.TXT could not be written here\n");
    return kFailed;
  }
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  std::fputs(out.c_str(), stdout);
  return kOk;
}

int Flash(int16_t device, const std::string& file, const std::string& bootFile) {
  // The library refuses a bad file with a bare 307; say which line and why first.
  for (const std::string* path : {&bootFile, &file}) {
    if (path->empty()) continue;
    const std::string problem = CheckFirmwareFile(*path);
    if (!problem.empty()) {
      std::fprintf(stderr, "zelctl: firmware file refused: %s\n", problem.c_str());
      return kBadInput;
    }
  }
  const uint32_t window = ZEL_CreateMessageWindow();
  if (window == 0 && kHasMessageWindows) {
    std::fprintf(stderr, "zelctl: no message window for the progress bar\n");
    return kFailed;
  }
  Session session;
  if (!session.Connect(device, Protocol::kSip)) {
    ZEL_DestroyMessageWindow(window);
    return kFailed;
  }

  // The library steps a progress-bar control: range, step, then one step per tenth.
  std::atomic<bool> done{false};
  std::thread progress([&] {
    if (window == 0) return;
    uint32_t position = 0, step = 10, maximum = 100;
    ZEL_WindowMessage message{};
    while (!done) {
      if (!ZEL_ReadWindowMessage(window, &message, 100)) continue;
      if (message.message == 0x0401) maximum = message.lParam >> 16;  // PBM_SETRANGE
      if (message.message == 0x0404) step = message.wParam;           // PBM_SETSTEP
      if (message.message == 0x0405) position += step;                // PBM_STEPIT
      if (maximum == 0) maximum = 100;
      const uint32_t shown = position > maximum ? maximum : position;
      const int filled = static_cast<int>(shown * 40 / maximum);
      std::fprintf(stderr, "\r[%.*s%*s] %3u%%", filled, "########################################",
                   40 - filled, "", shown * 100 / maximum);
    }
  });

  ZEL_FirmwareDownloadParams params{};
  params.downloadType = bootFile.empty() ? 0 : 1;
  params.progressWindow = window;
  params.firstFile = bootFile.empty() ? file.c_str() : bootFile.c_str();
  params.secondFile = bootFile.empty() ? nullptr : file.c_str();
  std::fprintf(stderr, "zelctl: downloading %s\n", file.c_str());
  const int16_t result = RP1210_SendCommand(RP1210_Firmware_Download, session.Id(),
                                            reinterpret_cast<char*>(&params), sizeof params);
  done = true;
  progress.join();
  std::fprintf(stderr, "\n");
  ZEL_DestroyMessageWindow(window);
  if (result == 1) {
    std::fprintf(stderr, "zelctl: %s holds fewer than 30 records; nothing was sent\n",
                 file.c_str());
    return kBadInput;
  }
  if (result != 0) {
    PrintError("firmware download", result);
    return kFailed;
  }
  std::printf("firmware downloaded from %s\n", file.c_str());
  return kOk;
}

}  // namespace zel::ctl
