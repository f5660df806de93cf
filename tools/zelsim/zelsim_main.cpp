// zelsim: the simulated adapter as a program. It serves one transport (a virtual null-modem,
// a pseudo-terminal or an emulated parallel-port driver), puts generated or replayed traffic
// on its virtual bus, and takes fault commands on standard input. SIGINT and SIGTERM end it
// cleanly (the device socket is removed).

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zelsim/candump.h"
#include "zelsim/device_socket.h"
#include "zelsim/ecu_options.h"
#include "zelsim/parallel_device.h"
#include "zelsim/serial_device.h"
#include "zelsim/sim_adapter.h"

namespace {

using zel::sim::BusMessage;
using zel::sim::SimAdapter;

// Printed to standard output for --help and to standard error after a wrong option; ParseArguments
// reads the options listed here, and RunCommand the commands.
constexpr const char* kUsage =
    "usage: zelsim (--serial PATH | --pty | --parallel PATH) [options]\n"
    "\n"
    "Transports (one):\n"
    "  --serial PATH         virtual null-modem socket at PATH; a name without '/' is placed\n"
    "                        in the private runtime directory of the prefix\n"
    "  --pty                 a pseudo-terminal; the tty to open is printed\n"
    "  --parallel PATH       emulated parallel-port driver socket at PATH (naming as above)\n"
    "Options:\n"
    "  --link-dosdevice NAME make <prefix>/dosdevices/NAME lead to the device (com1, ...;\n"
    "                        for --parallel, lptN makes zelN, the driver that LPTN opens)\n"
    "  --gap MS              serial: quiet time after each frame sent to the host, beyond\n"
    "                        the frame's time on the wire (default 15); bus traffic waits\n"
    "                        meanwhile and goes out gathered into batch frames\n"
    "  --max-speed BAUD      serial: fastest line speed the adapter agrees to (default 115200)\n"
    "  --app-version M.N     application firmware version the adapter reports (default\n"
    "                        2.9, what the shipped VRXRP32.INI accepts)\n"
    "  --device-id TEXT      parallel: the IEEE 1284 device ID (default\n"
    "                        MANUFACTURER:ZELCOM;COMMAND SET:ZEL;MODEL:ZELSIM;)\n"
    "  --replay FILE         replay a candump log onto the bus\n"
    "  --replay-speed X      replay at X times the recorded pace (default 1; 0: at once)\n"
    "  --replay-on-command   start the replay only with the replay command\n"
    "  --gen GEN            a periodic bus message, repeatable:\n"
    "                          can:ID#DATA@MS          ID 3 hex digits: 11-bit, 8: 29-bit\n"
    "                          j1939:PGN,PRIO,SRC,DST#DATA@MS   (hex; DST FF for broadcast)\n"
    "                          j1708:MESSAGE@MS        (MID first, no checksum)\n"
    "                        DATA and MESSAGE are hex bytes; append xN to stop after N\n"
    "  --ecu REQ:RESP[,...]  a simulated UDS ECU on the CAN bus, repeatable: 7E0:7E8 or\n"
    "                        18DA00F1:18DAF100, then ,vin=TEXT ,did=XXXX:HEX ,dtc=CCCCCC:SS\n"
    "                        ,fc=BS:STMIN (README.md)\n"
    "  --j1939-ecu ECU       a simulated J1939 ECU, repeatable (tools/zelsim/README.md):\n"
    "                          ADDR[,name=HEX][,vin=TEXT][,comp=TEXT][,soft=TEXT]\n"
    "                          [,dm1=SPN:FMI:OC/..][,dm2=..][,lamps=HEX]\n"
    "  --j1939-contender ADDR,NAME  a node holding J1939 address ADDR with NAME (hex): the\n"
    "                        adapter's claim of ADDR is lost to a lower NAME\n"
    "  --print-sent          print each message the host has the adapter transmit (J1939:\n"
    "                        the frames on the bus, transport protocol and claims included)\n"
    "  -q, --quiet           print nothing but errors\n"
    "\n"
    "Commands on standard input, one a line:\n"
    "  carrier on|off   flicker MS   reset [MS]   unplug   replug   overlong\n"
    "  nak N   stall on|off   truncate N   corrupt N   delay MS   replay   status   quit\n"
    "  (replay starts the --replay file again from its beginning)\n"
    "  ecu N drop-cf K | wrong-sn K | no-fc | slow-cf MS | wait N | overflow |\n"
    "        silent on|off | fc BS STMIN     (ISO-TP faults of the N-th --ecu)\n";

// Spaces, dots and colons are dropped anywhere before the digits are paired, so "80 54 01",
// "01:02" and even "1 23 4" (giving 12 34) are accepted. Any other non-hex character or an odd
// digit count fails. Empty text succeeds with no bytes, so callers that need data check for
// emptiness themselves.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '.' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// The whole text must be the number: empty text, trailing characters or an out-of-range value
// (errno) fail. `value` is written even when the parse fails.
bool ParseNumber(const std::string& text, unsigned long& value, int base = 10) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text.c_str(), &end, base);
  return errno == 0 && end != nullptr && *end == '\0';
}

// A --gen option as parsed: count 0 means without end, as AddGenerator takes it.
struct Generator {
  BusMessage message;
  uint32_t periodMs = 0;
  uint32_t count = 0;
};

// can:18FEF100#0102@100x5   j1939:FEF1,6,00,FF#01@100   j1708:80 54 01@50
bool ParseGenerator(const std::string& text, Generator& g, std::string& error) {
  // The kind ends at the first ':' and the timing begins at the last '@', which must come after
  // it.
  const size_t colon = text.find(':');
  const size_t at = text.rfind('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) {
    error = "generator needs KIND:...@MS: " + text;
    return false;
  }
  const std::string kind = text.substr(0, colon);
  const std::string body = text.substr(colon + 1, at - colon - 1);
  std::string timing = text.substr(at + 1);
  unsigned long period = 0, count = 0;
  // An 'x' splits off the stop count: "100x5" gives period 100 and count 5. Without 'x' the count
  // stays 0 (endless). A period of 0 is refused.
  const size_t x = timing.find('x');
  if (x != std::string::npos) {
    if (!ParseNumber(timing.substr(x + 1), count)) {
      error = "bad count in " + text;
      return false;
    }
    timing = timing.substr(0, x);
  }
  if (!ParseNumber(timing, period) || period == 0) {
    error = "bad period in " + text;
    return false;
  }
  g.periodMs = static_cast<uint32_t>(period);
  g.count = static_cast<uint32_t>(count);
  std::vector<uint8_t> data;
  if (kind == "j1708") {
    // A J1708 body is the bare message (MID first), with no '#' header, and it takes 1 to 21
    // bytes.
    if (!ParseHex(body, data) || data.empty() || data.size() > 21) {
      error = "bad J1708 message in " + text;
      return false;
    }
    g.message = BusMessage::J1708(data.data(), data.size());
    return true;
  }
  // Every other kind needs HEADER#DATA; DATA may be empty.
  const size_t hash = body.find('#');
  if (hash == std::string::npos || !ParseHex(body.substr(hash + 1), data)) {
    error = "generator needs HEADER#DATA: " + text;
    return false;
  }
  const std::string header = body.substr(0, hash);
  if (kind == "can") {
    unsigned long id = 0;
    // The header's digit count picks the identifier width: 3 digits ("7E0") for 11-bit, 8 digits
    // ("18FEF100") for 29-bit; other lengths are refused. At most 8 data bytes.
    if (!ParseNumber(header, id, 16) || data.size() > 8 ||
        (header.size() != 3 && header.size() != 8)) {
      error = "bad CAN frame in " + text;
      return false;
    }
    g.message =
        BusMessage::Can(header.size() == 8, static_cast<uint32_t>(id), data.data(), data.size());
    return true;
  }
  if (kind == "j1939") {
    std::vector<unsigned long> fields;
    std::stringstream in(header);
    std::string field;
    // The header is PGN,PRIO,SRC,DST as comma-separated hex; each field present must parse.
    while (std::getline(in, field, ',')) {
      unsigned long v = 0;
      if (!ParseNumber(field, v, 16)) {
        error = "bad J1939 header in " + text;
        return false;
      }
      fields.push_back(v);
    }
    // One to four fields, and at most 1785 data bytes for the J1939 message.
    if (fields.empty() || fields.size() > 4 || data.size() > 1785) {
      error = "bad J1939 message in " + text;
      return false;
    }
    // Missing fields: priority 6, source 00, destination FF (broadcast).
    static constexpr unsigned long kDefaults[4] = {0, 6, 0x00, 0xFF};
    // Only the trailing missing fields are filled: "FEF1,3" gives priority 3, source 00 and
    // destination FF. The PGN entry of kDefaults is never used, because at least one field is
    // present.
    for (size_t f = fields.size(); f < 4; ++f) fields.push_back(kDefaults[f]);
    g.message = BusMessage::J1939(static_cast<uint32_t>(fields[0]), static_cast<uint8_t>(fields[1]),
                                  static_cast<uint8_t>(fields[2]), static_cast<uint8_t>(fields[3]),
                                  data.data(), data.size());
    return true;
  }
  error = "unknown generator kind " + kind;
  return false;
}

// After main's transport switch, exactly one of serial and parallel is set. replayFrames keeps a
// copy so the replay command can start again from the beginning. The ECUs are owned here and
// cleared before the adapter stops.
struct Devices {
  std::unique_ptr<zel::sim::SerialDevice> serial;
  std::unique_ptr<zel::sim::ParallelDevice> parallel;
  std::vector<zel::sim::CandumpFrame> replayFrames;
  double replaySpeed = 1.0;
  std::vector<std::unique_ptr<zel::sim::SimEcu>> ecus;
};

// Prints the messages transmitted since the last call: CAN frames and J1939 messages of up
// to 8 data bytes as ID#DATA, anything else as its bytes.
std::string FrameText(const char* protocol, const BusMessage& frame) {
  // CAN frames get their identifier as 8 hex digits (extended) or 3, then '#'; every frame's bytes
  // follow as hex with no separators. The 16-byte buffer holds the longest piece, 8 digits plus
  // '#'.
  std::string line = std::string("zelsim: sent on the bus: ") + protocol + " ";
  char hex[16];
  if (frame.protocol == zel::sim::BusProtocol::kCan) {
    std::snprintf(hex, sizeof hex, frame.extended ? "%08X#" : "%03X#", frame.id);
    line += hex;
  }
  for (size_t b = 0; b < frame.length; ++b) {
    std::snprintf(hex, sizeof hex, "%02X", frame.bytes[b]);
    line += hex;
  }
  return line;
}

// What the host had the adapter transmit; J1939 as the frames on the bus (a long message as
// its transport-protocol frames, and the adapter's address claims).
void PrintSent(const SimAdapter& adapter, uint64_t& printed, uint64_t& framesPrinted) {
  using zel::sim::BusProtocol;
  // The counts of messages already printed are compared with the adapter's totals. The log only
  // keeps the most recent entries, so `fresh` is capped by its size; when more were sent than it
  // keeps, the older ones are skipped unprinted.
  const uint64_t count = adapter.TransmittedCount();
  if (count != printed) {
    const std::vector<zel::sim::TransmitLogEntry> log = adapter.Transmitted();
    const size_t fresh = static_cast<size_t>(std::min<uint64_t>(count - printed, log.size()));
    for (size_t i = log.size() - fresh; i < log.size(); ++i) {
      const BusMessage& m = log[i].message;
      // A J1939 message on an open link also shows up in J1939SentFrames, so it is skipped here to
      // avoid printing it twice. On a closed link it only appears in this log.
      if (m.protocol == BusProtocol::kJ1939 && log[i].linkOpen) continue;  // as frames below
      // Indexed by the protocol's numeric value.
      const char* names[] = {"", "", "J1708", "J1939", "Kind4", "CAN"};
      BusMessage frame = m;
      // J1939 is turned into its CAN form so that FrameText prints an identifier.
      if (m.protocol == BusProtocol::kJ1939) zel::sim::J1939ToCan(m, frame);
      std::puts(FrameText(names[static_cast<int>(m.protocol)], frame).c_str());
    }
    printed = count;
  }
  // The same catch-up as above, for the frames the adapter put on the J1939 bus.
  const uint64_t frames = adapter.J1939SentCount();
  if (frames != framesPrinted) {
    const std::vector<zel::sim::J1939Frame> log = adapter.J1939SentFrames();
    const size_t fresh =
        static_cast<size_t>(std::min<uint64_t>(frames - framesPrinted, log.size()));
    for (size_t i = log.size() - fresh; i < log.size(); ++i) {
      BusMessage can;
      zel::sim::J1939ToCan(log[i].ToBus(), can);
      std::puts(FrameText("J1939", can).c_str());
    }
    framesPrinted = frames;
  }
  std::fflush(stdout);
}

// One line of counters. The host state comes from whichever device exists, and the line-speed
// details appear only for a null-modem serial device, not a pseudo-terminal.
void PrintStatus(SimAdapter& adapter, const Devices& devices) {
  const zel::sim::SimStats s = adapter.Stats();
  std::printf(
      "present %d, host %s, frames in %llu (bad %llu), out %llu (batches %llu), "
      "negative %llu, confirmations %llu, traffic %llu (filtered %llu, dropped %llu)\n",
      adapter.Present() ? 1 : 0,
      devices.serial     ? (devices.serial->HostConnected() ? "connected" : "none")
      : devices.parallel ? (devices.parallel->HostConnected() ? "connected" : "none")
                         : "-",
      static_cast<unsigned long long>(s.framesFromHost),
      static_cast<unsigned long long>(s.badFramesFromHost),
      static_cast<unsigned long long>(s.framesToHost),
      static_cast<unsigned long long>(s.batchFramesToHost),
      static_cast<unsigned long long>(s.negativeAnswers),
      static_cast<unsigned long long>(s.confirmations),
      static_cast<unsigned long long>(s.trafficRecords),
      static_cast<unsigned long long>(s.trafficFiltered),
      static_cast<unsigned long long>(s.trafficDropped));
  if (devices.serial && !devices.serial->IsPty()) {
    std::printf("line: host %u baud, device %u baud, modem lines 0x%02X, garbled %llu bytes\n",
                devices.serial->HostBaud(), devices.serial->DeviceBaud(),
                devices.serial->ModemLines(),
                static_cast<unsigned long long>(devices.serial->GarbledBytes()));
  }
  std::fflush(stdout);
}

// One command line from standard input; false for "quit".
bool RunCommand(const std::string& text, SimAdapter& adapter, Devices& devices) {
  // Only the first two words are read; a missing argument leaves arg empty, and hasNumber is then
  // false.
  std::stringstream in(text);
  std::string word, arg;
  in >> word >> arg;
  if (word.empty()) return true;
  unsigned long n = 0;
  const bool hasNumber = ParseNumber(arg, n);
  zel::sim::SerialDevice* serial = devices.serial.get();
  if (word == "quit" || word == "exit") return false;
  if (word == "ecu") {
    std::string error;
    // The ecu commands take several arguments, so everything after the first "ecu" in the line is
    // passed on whole.
    if (!zel::sim::RunEcuCommand(text.substr(text.find("ecu") + 3), devices.ecus, error)) {
      std::fprintf(stderr, "zelsim: %s\n", error.c_str());
    }
  } else if (word == "status") {
    PrintStatus(adapter, devices);
  } else if (word == "carrier" && serial != nullptr && (arg == "on" || arg == "off")) {
    serial->SetCarrier(arg == "on");
  } else if (word == "flicker" && serial != nullptr && hasNumber) {
    serial->Flicker(static_cast<uint32_t>(n));
  } else if (word == "overlong" && serial != nullptr) {
    serial->SendOverlong();
  } else if (word == "reset") {
    // Without a number, the reset cycle lasts 300 ms; it is run on whichever device exists.
    const uint32_t ms = hasNumber ? static_cast<uint32_t>(n) : 300;
    if (serial != nullptr) serial->ResetCycle(ms);
    if (devices.parallel) devices.parallel->ResetCycle(ms);
  } else if (word == "unplug") {
    adapter.Unplug();
  } else if (word == "replug") {
    adapter.Replug();
  } else if (word == "nak" && hasNumber) {
    adapter.FailNextRequests(static_cast<uint32_t>(n));
  } else if (word == "stall" && (arg == "on" || arg == "off")) {
    adapter.SetStalled(arg == "on");
  } else if (word == "truncate" && hasNumber) {
    adapter.TruncateNextFrames(static_cast<uint32_t>(n));
  } else if (word == "corrupt" && hasNumber) {
    adapter.CorruptNextFrames(static_cast<uint32_t>(n));
  } else if (word == "delay" && hasNumber) {
    adapter.SetAnswerDelay(static_cast<uint32_t>(n));
  } else if (word == "replay" && !devices.replayFrames.empty()) {
    adapter.Replay(devices.replayFrames, devices.replaySpeed, SimAdapter::NowMs());
  } else {
    std::fprintf(stderr, "zelsim: unknown command: %s\n", text.c_str());
  }
  return true;
}

enum class Transport { kNone, kSerial, kPty, kParallel };

// What the command line asks for.
struct ProgramOptions {
  Transport transport = Transport::kNone;
  std::string devicePath, dosDevice, replayFile, deviceId;
  // Always written into the reported application version, so the adapter reports 2.9 unless
  // --app-version is given.
  unsigned long appMajor = 2, appMinor = 9;
  double replaySpeed = 1.0;
  bool replayOnCommand = false;
  bool quiet = false;
  bool printSent = false;
  zel::sim::SerialDeviceOptions serialOptions;
  std::vector<Generator> generators;
  std::vector<zel::sim::EcuConfig> ecuConfigs;
  // Both --j1939-ecu and --j1939-contender entries end up here.
  std::vector<zel::sim::J1939EcuConfig> ecus;
};

// Reads the command line into `o`. Answers -1 to go on, else the exit code (0 after --help
// and --version, 2 for a wrong option).
int ParseArguments(int argc, char** argv, ProgramOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // --version returns at once, so options before it are parsed but have no effect.
    if (option == "--version") {
      std::printf("zelsim %s\n", ZEL_PACKAGE_VERSION);
      return 0;
    }
    // Exits the process instead of returning, because a lambda cannot return from ParseArguments.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelsim: %s needs a value\n%s", option.c_str(), kUsage);
        std::exit(2);
      }
      out = argv[++i];
    };
    // A second transport option ends the program with exit code 2.
    auto setTransport = [&](Transport t) {
      if (o.transport != Transport::kNone) {
        std::fprintf(stderr, "zelsim: one o.transport only\n%s", kUsage);
        std::exit(2);
      }
      o.transport = t;
    };
    std::string v;
    unsigned long n = 0;
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--serial") {
      setTransport(Transport::kSerial);
      value(o.devicePath);
    } else if (option == "--pty") {
      setTransport(Transport::kPty);
    } else if (option == "--parallel") {
      setTransport(Transport::kParallel);
      value(o.devicePath);
    } else if (option == "--link-dosdevice") {
      value(o.dosDevice);
    } else if (option == "--gap" || option == "--max-speed") {
      value(v);
      // --gap takes any number, 0 included; --max-speed must be at least 9600.
      if (!ParseNumber(v, n) || (option == "--max-speed" && n < 9600)) {
        std::fprintf(stderr, "zelsim: bad value for %s: %s\n", option.c_str(), v.c_str());
        return 2;
      }
      (option == "--gap" ? o.serialOptions.gapMs : o.serialOptions.maxBaud) =
          static_cast<uint32_t>(n);
    } else if (option == "--device-id") {
      value(o.deviceId);
    } else if (option == "--app-version") {
      value(v);
      const size_t dot = v.find('.');
      // Each part is kept in one byte of the identity, hence the 255 limits; "2.9" gives 2 and 9.
      if (dot == std::string::npos || !ParseNumber(v.substr(0, dot), o.appMajor) ||
          !ParseNumber(v.substr(dot + 1), o.appMinor) || o.appMajor > 255 || o.appMinor > 255) {
        std::fprintf(stderr, "zelsim: bad version (M.N): %s\n", v.c_str());
        return 2;
      }
    } else if (option == "--replay") {
      value(o.replayFile);
    } else if (option == "--replay-speed") {
      value(v);
      char* end = nullptr;
      o.replaySpeed = std::strtod(v.c_str(), &end);
      // The whole text must parse as a number; negative speeds are refused, and 0 (everything at
      // once) is accepted.
      if (end == v.c_str() || *end != '\0' || o.replaySpeed < 0) {
        std::fprintf(stderr, "zelsim: bad replay speed: %s\n", v.c_str());
        return 2;
      }
    } else if (option == "--gen") {
      value(v);
      Generator g;
      std::string error;
      if (!ParseGenerator(v, g, error)) {
        std::fprintf(stderr, "zelsim: %s\n", error.c_str());
        return 2;
      }
      o.generators.push_back(g);
    } else if (option == "--ecu") {
      value(v);
      zel::sim::EcuConfig config;
      std::string error;
      if (!zel::sim::ParseEcuOption(v, config, error)) {
        std::fprintf(stderr, "zelsim: %s\n", error.c_str());
        return 2;
      }
      o.ecuConfigs.push_back(config);
    } else if (option == "--replay-on-command") {
      o.replayOnCommand = true;
    } else if (option == "--j1939-ecu") {
      value(v);
      zel::sim::J1939EcuConfig ecu;
      std::string error;
      if (!zel::sim::ParseJ1939Ecu(v, ecu, error)) {
        std::fprintf(stderr, "zelsim: %s\n", error.c_str());
        return 2;
      }
      o.ecus.push_back(ecu);
    } else if (option == "--j1939-contender") {
      value(v);
      const size_t comma = v.find(',');
      unsigned long address = 0, nameHigh = 0, nameLow = 0;
      const std::string name = comma == std::string::npos ? "" : v.substr(comma + 1);
      // The NAME, up to 16 hex digits, is split into its last 8 digits and the digits before them,
      // so each part fits an unsigned long even when that type is 32 bits: "80,123456789ABCDEF0"
      // gives high 12345678 and low 9ABCDEF0. A NAME of 8 digits or fewer parses "0" for its high
      // part. The address must be at most FD.
      if (comma == std::string::npos || !ParseNumber(v.substr(0, comma), address, 16) ||
          address > 0xFD || name.empty() || name.size() > 16 ||
          !ParseNumber(name.size() > 8 ? name.substr(0, name.size() - 8) : "0", nameHigh, 16) ||
          !ParseNumber(name.substr(name.size() > 8 ? name.size() - 8 : 0), nameLow, 16)) {
        std::fprintf(stderr, "zelsim: --j1939-contender takes ADDR,NAME (hex): %s\n", v.c_str());
        return 2;
      }
      zel::sim::J1939EcuConfig contender;
      contender.address = static_cast<uint8_t>(address);
      contender.name = (uint64_t{nameHigh} << 32) | nameLow;
      // The contender goes into the same list as --j1939-ecu entries and is added through
      // AddJ1939Ecu with its NAME.
      contender.hasName = true;
      o.ecus.push_back(contender);
    } else if (option == "--print-sent") {
      o.printSent = true;
    } else if (option == "-q" || option == "--quiet") {
      o.quiet = true;
    } else {
      std::fprintf(stderr, "zelsim: unknown option %s\n%s", option.c_str(), kUsage);
      return 2;
    }
  }
  // A transport option is required.
  if (o.transport == Transport::kNone) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return -1;
}

// Runs the commands of standard input (and prints what the host had sent, with --print-sent)
// until quit, the end of a signal or a failed wait.
void ServeStandardInput(int signalFd, SimAdapter& adapter, Devices& devices, bool printSent) {
  bool watchInput = true;
  std::string pending;
  uint64_t sentPrinted = 0;
  uint64_t framesPrinted = 0;
  for (;;) {
    if (printSent) PrintSent(adapter, sentPrinted, framesPrinted);
    // Once standard input has ended, only the signal descriptor is polled. With --print-sent, poll
    // wakes every 100 ms to print; otherwise it waits without a timeout.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, watchInput ? 2 : 1, printSent ? 100 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any pending signal ends the loop; main then shuts down.
    if (fds[0].revents & POLLIN) break;
    if (watchInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[512];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      // End of input or a read error stops the watching of standard input, and the loop runs on
      // until a signal.
      if (n <= 0) {
        watchInput = false;  // no more commands; run until a signal
        continue;
      }
      pending.append(buffer, static_cast<size_t>(n));
      bool quit = false;
      // Only complete lines are run; a partial line stays in `pending` until the next read. After
      // quit, the remaining lines are not run.
      for (size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
        quit = !RunCommand(pending.substr(0, end), adapter, devices);
        pending.erase(0, end + 1);
      }
      if (quit) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ProgramOptions o;
  if (const int exitCode = ParseArguments(argc, argv, o); exitCode >= 0) return exitCode;

  // Signals are taken through a descriptor, so that the main loop ends cleanly.
  sigset_t signals;
  // The signals are blocked before the adapter and the devices start any threads. The threads
  // inherit the mask, so SIGINT, SIGTERM and SIGHUP arrive only through the descriptor.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, writing to a host that went away returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  zel::sim::SimOptions options;
  // The parallel-port driver is request-driven (one frame in, one answer out); the serial and
  // pseudo-terminal transports stream.
  options.style = o.transport == Transport::kParallel ? zel::sim::AnswerStyle::kRequestDriven
                                                      : zel::sim::AnswerStyle::kStreaming;
  zel::sim::AdapterIdentity identity;
  // The device ID is replaced only when --device-id was given.
  if (!o.deviceId.empty()) identity.deviceId = o.deviceId;
  identity.applicationVersion[0] = static_cast<uint8_t>(o.appMajor);
  identity.applicationVersion[1] = static_cast<uint8_t>(o.appMinor);
  SimAdapter adapter(options, identity);

  Devices devices;
  std::string error;
  std::string linkName = o.dosDevice;
  switch (o.transport) {
    case Transport::kSerial:
      devices.serial =
          zel::sim::SerialDevice::NullModem(adapter, o.devicePath, o.serialOptions, error);
      break;
    case Transport::kPty:
      devices.serial = zel::sim::SerialDevice::Pty(adapter, o.serialOptions, error);
      break;
    case Transport::kParallel:
      devices.parallel = zel::sim::ParallelDevice::Listen(adapter, o.devicePath, error);
      // For the parallel transport, the dosdevices link name is derived from the given name (lptN
      // makes zelN).
      linkName = zel::sim::ParallelDriverLinkName(o.dosDevice);
      break;
    case Transport::kNone:
      break;
  }
  // Each factory leaves its reason in `error` when it fails.
  if (!devices.serial && !devices.parallel) {
    std::fprintf(stderr, "zelsim: %s\n", error.c_str());
    return 1;
  }
  if (!o.replayFile.empty()) {
    zel::sim::CandumpLog log;
    if (!zel::sim::LoadCandump(o.replayFile, log)) {
      std::fprintf(stderr, "zelsim: cannot read %s\n", o.replayFile.c_str());
      return 1;
    }
    if (!o.quiet) {
      std::printf("zelsim: replaying %zu frames from %s (%zu lines skipped)\n", log.frames.size(),
                  o.replayFile.c_str(), log.skippedLines);
    }
    // A copy is kept for the replay command before the frames are moved into the adapter.
    devices.replayFrames = log.frames;
    devices.replaySpeed = o.replaySpeed;
    // With --replay-on-command the log is loaded but waits for the replay command.
    if (!o.replayOnCommand)
      adapter.Replay(std::move(log.frames), o.replaySpeed, SimAdapter::NowMs());
  }
  const std::string path = devices.serial ? devices.serial->Path() : devices.parallel->Path();
  // Linked once everything else has been read: a run that fails leaves the link as it was.
  std::string replaced;
  // Only with --link-dosdevice; `replaced` receives where the link led before.
  if (!o.dosDevice.empty() && !zel::sim::LinkDosDevice(linkName, path, error, &replaced)) {
    std::fprintf(stderr, "zelsim: %s\n", error.c_str());
    return 1;
  }
  std::error_code ignored;
  // The former target is a character device, so it was a real port and not a socket of an earlier
  // simulator.
  if (!replaced.empty() && std::filesystem::is_character_file(replaced, ignored)) {
    // It led to a real port (zelctl setup's link), not to an earlier simulator.
    std::fprintf(stderr,
                 "zelsim: dosdevices/%s led to %s; it now leads to the simulator (zelctl setup "
                 "--port %s links it back)\n",
                 linkName.c_str(), replaced.c_str(), replaced.c_str());
  }

  for (const Generator& g : o.generators) {
    // Each generator's first message is due now.
    adapter.AddGenerator(g.message, g.periodMs, g.count, SimAdapter::NowMs());
  }
  for (const zel::sim::EcuConfig& config : o.ecuConfigs) {
    // One simulated UDS ECU per --ecu option, kept in `devices` so that the ecu commands can reach
    // it by its position.
    devices.ecus.push_back(zel::sim::MakeEcu(adapter, config));
  }
  for (const zel::sim::J1939EcuConfig& ecu : o.ecus) adapter.AddJ1939Ecu(ecu);
  // The tick thread starts only after generators and ECUs are in place.
  adapter.Start();

  if (!o.quiet) {
    const char* what = o.transport == Transport::kSerial ? "virtual null-modem"
                       : o.transport == Transport::kPty  ? "pseudo-terminal"
                                                         : "emulated parallel-port driver";
    std::printf("zelsim: %s at %s\n", what, path.c_str());
    if (!o.dosDevice.empty()) std::printf("zelsim: dosdevices/%s leads to it\n", linkName.c_str());
    std::fflush(stdout);
  }

  ServeStandardInput(signalFd, adapter, devices, o.printSent);

  // Shutdown order: the ECUs first, then the adapter's tick thread, then the transports.
  devices.ecus.clear();
  adapter.Stop();
  devices.serial.reset();
  devices.parallel.reset();
  if (!o.quiet) std::printf("zelsim: stopped\n");
  return 0;
}
