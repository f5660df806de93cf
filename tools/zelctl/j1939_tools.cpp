// zelctl j1939: requests and their answers, decoded. The layouts are J1939's public ones:
//   request PGN EA00: the requested PGN in 3 bytes, least significant first;
//   acknowledgement PGN E800: control byte (1: NACK), group function, FF FF, the requester's
//     address, the PGN concerned;
//   DM1/DM2: lamp byte (bits 7-6 MIL, 5-4 red stop, 3-2 amber warning, 1-0 protect), flash
//     byte, then per DTC (SPN conversion method 4) SPN bits 0-7, bits 8-15, bits 16-18 in the
//     top 3 bits of a byte whose low 5 bits are the FMI, then CM (bit 7) and occurrence count;
//   address claim PGN EE00: the 8-byte NAME, least significant first.
// The RP1210 J1939 message is PGN (3 bytes), priority, source, destination, data; received
// ones come behind a 4-byte time stamp.

#include "zelctl/j1939_tools.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zel/rp1210a.h"

namespace zel::ctl {
namespace {

// PDU1 PGNs keep a zero low byte; the destination travels in the RP1210 message's own destination
// field, and Listen clears the low byte of received PDU1 PGNs so that they compare equal to these.
constexpr uint32_t kPgnRequest = 0xEA00;
constexpr uint32_t kPgnAck = 0xE800;
constexpr uint32_t kPgnClaim = 0xEE00;
constexpr uint32_t kPgnVin = 0xFEEC;
constexpr uint32_t kPgnDm1 = 0xFECA;
constexpr uint32_t kPgnDm2 = 0xFECB;
// Sent in the address claim of Open, least significant byte first, and laid out as PrintAddresses
// decodes other nodes' NAMEs.
constexpr uint64_t kToolName = 0xA00000FFFFE00001;  // service tool, arbitrary-address capable

using Bytes = std::vector<uint8_t>;

// One received message as Listen decodes it: the PGN is limited to 18 bits and, for PDU1, has its
// low byte cleared; data is everything after the destination byte and may be empty.
struct Message {
  uint32_t pgn = 0;
  uint8_t source = 0;
  uint8_t destination = 0;
  Bytes data;
};

// Takes at most 6 characters of base-16 text that strtoul must use up entirely, within `max`; on
// false `value` is left untouched. Example: "FEEC" with max 3FFFF gives 65260, while "FEEC1"
// (1043137) is over 3FFFF and is refused.
bool Hex(const std::string& text, uint32_t max, uint32_t& value) {
  if (text.empty() || text.size() > 6) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0' || v > max) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Prints the code without its sign, so a connect result of -202 shows as "error 202"; the
// zero-filled buffer ends the text even if nothing is written into it.
void PrintError(const char* what, int code) {
  char text[ZEL_RP1210_ERROR_TEXT_SIZE] = {};
  RP1210_GetErrorMsg(static_cast<int16_t>(code), text);
  std::fprintf(stderr, "zelctl: %s: error %d: %s\n", what, code < 0 ? -code : code, text);
}

// Two upper-case digits per byte with `separator` only between bytes: {01, AB} with " " gives "01
// AB", with "" gives "01AB"; no bytes give "". part holds two digits and the terminator.
std::string HexBytes(const Bytes& data, const char* separator) {
  std::string out;
  char part[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(part, sizeof part, "%02X", data[i]);
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

// A J1939 client holding `source`, passing every message.
class J1939Session {
 public:
  // Only ids 0 to 127 are clients; the initial -1 and the error codes that a failed connect leaves
  // in id_ are never disconnected.
  ~J1939Session() {
    if (id_ >= 0 && id_ <= 127) RP1210_ClientDisconnect(id_);
  }
  // Connect, let every message pass, then claim the address, in that order; the first failure is
  // printed and ends Open, and the destructor still disconnects a client that did connect.
  bool Open(int16_t device, uint8_t source) {
    source_ = source;
    // The one result is either the client id (0 to 127) or an error code, which the range check
    // tells apart.
    id_ = RP1210_ClientConnect(0, device, "J1939", 0, 0, 0);
    if (id_ < 0 || id_ > 127) {
      PrintError("connect J1939", id_);
      return false;
    }
    // Every message passes, so Listen sees the answers and the NACKs from any node without a
    // filter per PGN.
    int16_t result = RP1210_SendCommand(RP1210_Set_All_Filters_States_to_Pass, id_, nullptr, 0);
    if (result != 0) {
      PrintError("filters", result);
      return false;
    }
    // Byte 0 is the address to protect, bytes 1 to 8 the NAME least significant first; byte 9
    // keeps the 0 of the initializer.
    char claim[10] = {static_cast<char>(source)};
    for (int b = 0; b < 8; ++b) claim[1 + b] = static_cast<char>(kToolName >> (8 * b));
    result = RP1210_SendCommand(RP1210_Protect_J1939_Address, id_, claim, sizeof claim);
    if (result != 0) {
      PrintError("claim the tool's address", result);
      return false;
    }
    return true;
  }
  // Builds PGN EA00 in 3 bytes, priority 6, our source, `to`, then the requested PGN, least
  // significant first: a request for FEEC from F9 to FF is 00 EA 00 06 F9 FF EC FE 00.
  bool Request(uint32_t pgn, uint8_t to) {
    const char m[9] = {static_cast<char>(kPgnRequest),
                       static_cast<char>(kPgnRequest >> 8),
                       0,
                       6,
                       static_cast<char>(source_),
                       static_cast<char>(to),
                       static_cast<char>(pgn),
                       static_cast<char>(pgn >> 8),
                       static_cast<char>(pgn >> 16)};
    // Only 0 counts as sent; any other result is printed as an error.
    const int16_t result = RP1210_SendMessage(id_, m, sizeof m, 0, 1);
    if (result != 0) PrintError("send the request", result);
    return result == 0;
  }
  // Every message received within `seconds`.
  std::vector<Message> Listen(double seconds) {
    std::vector<Message> got;
    // The deadline is fixed once and the seconds are cut to whole milliseconds: 1.0 gives 1000 ms,
    // 0.05 gives 50 ms.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    char buffer[2048];
    while (std::chrono::steady_clock::now() < end) {
      // A count of 0 or below (nothing waiting, or an error) does not end the loop: it waits 5 ms
      // and tries again until the deadline.
      const int16_t n = RP1210_ReadMessage(id_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // 10 bytes is the smallest message: 4 of time stamp, 3 of PGN, then priority, source and
      // destination; shorter reads are dropped.
      if (n < 10) continue;
      const auto* b = reinterpret_cast<const uint8_t*>(buffer);
      Message m;
      // Only the low 2 bits of the third PGN byte are kept, so the PGN has at most 18 bits: bytes
      // 00 EA 00 give EA00.
      m.pgn = b[4] | b[5] << 8 | (b[6] & 3) << 16;
      // For a PDU1 PGN (PF below F0) the low byte is a destination, so E8F9 becomes E800 and
      // matches kPgnAck; for PDU2 (FECA and up) it is part of the PGN and stays.
      if (((m.pgn >> 8) & 0xFF) < 0xF0) m.pgn &= 0x3FF00;
      m.source = b[8];
      m.destination = b[9];
      m.data.assign(b + 10, b + n);
      got.push_back(std::move(m));
    }
    return got;
  }
  // The address that Open was given, or F9 before Open.
  uint8_t Source() const { return source_; }

 private:
  // -1 until Open; after a failed connect it holds the error code.
  int16_t id_ = -1;
  uint8_t source_ = 0xF9;
};

// A NACK is an acknowledgement with at least 8 data bytes, control byte 1, the PGN in bytes 5 to
// 7, and byte 4 either our address or FF: 01 FF FF FF F9 EC FE 00 is a NACK of FEEC for F9.
bool IsNackFor(const Message& m, uint32_t pgn, uint8_t tool) {
  if (m.pgn != kPgnAck || m.data.size() < 8 || m.data[0] != 1) return false;
  const uint32_t about = m.data[5] | m.data[6] << 8 | (m.data[7] & 3) << 16;
  return about == pgn && (m.data[4] == tool || m.data[4] == 0xFF);
}

// The answers to a request for `pgn` and the NACKs for it, in arrival order.
void Collect(const std::vector<Message>& all, uint32_t pgn, uint8_t to, uint8_t tool,
             std::vector<Message>& answers, std::vector<uint8_t>& nacks) {
  // With `to` other than FF only that node's messages count. A message lands in both lists only
  // when `pgn` itself is E800.
  for (const Message& m : all) {
    if (to != 0xFF && m.source != to) continue;
    if (m.pgn == pgn) answers.push_back(m);
    if (IsNackFor(m, pgn, tool)) nacks.push_back(m.source);
  }
}

// JSON gives the PGN and sources in decimal and the data as unbroken hex, while lines give hex;
// exits 1 when neither an answer nor a NACK came.
int PrintRequest(uint32_t pgn, const std::vector<Message>& answers,
                 const std::vector<uint8_t>& nacks, bool json) {
  if (json) {
    std::printf("{\"pgn\": %u, \"answers\": [", pgn);
    for (size_t i = 0; i < answers.size(); ++i) {
      std::printf("%s{\"source\": %u, \"data\": \"%s\"}", i ? ", " : "", answers[i].source,
                  HexBytes(answers[i].data, "").c_str());
    }
    std::printf("], \"nacks\": [");
    for (size_t i = 0; i < nacks.size(); ++i) std::printf("%s%u", i ? ", " : "", nacks[i]);
    std::printf("]}\n");
  } else {
    for (const Message& m : answers) {
      std::printf("SA %02X PGN %04X [%zu] %s\n", m.source, pgn, m.data.size(),
                  HexBytes(m.data, " ").c_str());
    }
    for (uint8_t source : nacks) std::printf("SA %02X NACK PGN %04X\n", source, pgn);
  }
  return answers.empty() && nacks.empty() ? 1 : 0;
}

// The text up to the first '*', or all of it when there is none: "ABC*" gives "ABC". Nothing is
// escaped for the JSON output.
std::string Text(const Bytes& data) {
  std::string text(data.begin(), data.end());
  const size_t star = text.find('*');
  if (star != std::string::npos) text.resize(star);
  return text;
}

// Only the two low bits choose the name, so callers shift each lamp's pair down: lamps 40 shifted
// by 6 gives 1, "on".
const char* LampText(uint8_t bits) {
  static const char* const kNames[4] = {"off", "on", "error", "n/a"};
  return kNames[bits & 3];
}

struct Dtc {
  uint32_t spn;
  uint32_t fmi;
  uint32_t oc;
};

// DTCs begin after the lamp and flash bytes, 4 bytes each; a shorter group at the end is ignored.
// 6E 00 03 01 gives SPN 110, FMI 3, OC 1, the mask dropping the CM bit. All-zero and all-ones
// entries are skipped.
std::vector<Dtc> DecodeDtcs(const Bytes& data) {
  std::vector<Dtc> dtcs;
  for (size_t i = 2; i + 4 <= data.size(); i += 4) {
    const Dtc d{data[i] | data[i + 1] << 8 | static_cast<uint32_t>(data[i + 2] >> 5) << 16,
                data[i + 2] & 0x1Fu, data[i + 3] & 0x7Fu};
    const bool none = d.spn == 0 && d.fmi == 0 && d.oc == 0;
    const bool padding = d.spn == 0x7FFFF && d.fmi == 31 && d.oc == 0x7F;
    if (!none && !padding) dtcs.push_back(d);
  }
  return dtcs;
}

void PrintDm(const char* name, const std::vector<Message>& answers, bool json) {
  // One answer per source: the latest (DM1 is also broadcast every second).
  std::map<uint8_t, Bytes> latest;
  // Later answers of a source replace earlier ones; the map then yields the sources in ascending
  // order.
  for (const Message& m : answers) latest[m.source] = m.data;
  if (json) std::printf("[");
  bool first = true;
  for (const auto& [source, data] : latest) {
    // An answer too short for the lamp and flash bytes is skipped before `first` changes, so the
    // JSON commas stay right.
    if (data.size() < 2) continue;
    const uint8_t lamps = data[0];
    const std::vector<Dtc> dtcs = DecodeDtcs(data);
    if (json) {
      std::printf(
          "%s{\"source\": %u, \"lamps\": {\"mil\": \"%s\", \"red_stop\": \"%s\", "
          "\"amber_warning\": \"%s\", \"protect\": \"%s\"}, \"dtcs\": [",
          first ? "" : ", ", source, LampText(lamps >> 6), LampText(lamps >> 4),
          LampText(lamps >> 2), LampText(lamps));
      for (size_t i = 0; i < dtcs.size(); ++i) {
        std::printf("%s{\"spn\": %u, \"fmi\": %u, \"oc\": %u}", i ? ", " : "", dtcs[i].spn,
                    dtcs[i].fmi, dtcs[i].oc);
      }
      std::printf("]}");
    } else {
      std::printf("SA %02X %s lamps MIL %s, red stop %s, amber warning %s, protect %s\n", source,
                  name, LampText(lamps >> 6), LampText(lamps >> 4), LampText(lamps >> 2),
                  LampText(lamps));
      for (const Dtc& d : dtcs) {
        std::printf("SA %02X %s SPN %u FMI %u OC %u\n", source, name, d.spn, d.fmi, d.oc);
      }
    }
    first = false;
  }
  if (json) std::printf("]\n");
}

// Reads every message heard, not only those from --to. The NAME is built from byte 7 down to byte
// 0, so data[0] ends up least significant.
void PrintAddresses(const std::vector<Message>& all, bool json) {
  std::map<uint8_t, uint64_t> holders;  // the latest claim of each address
  std::vector<uint64_t> cannotClaim;
  for (const Message& m : all) {
    if (m.pgn != kPgnClaim || m.data.size() < 8) continue;
    uint64_t name = 0;
    for (int b = 7; b >= 0; --b) name = name << 8 | m.data[b];
    // Claims from FE are all kept in arrival order, because that address is not held by anyone;
    // for any other address only the latest NAME counts.
    if (m.source == 0xFE) {
      cannotClaim.push_back(name);
    } else {
      holders[m.source] = name;
    }
  }
  if (json) std::printf("[");
  bool first = true;
  // Each field is cut from its bit position in the NAME; an address of -1 marks a cannot-claim
  // entry, which JSON prints as address -1.
  auto print = [&](int address, uint64_t name) {
    const unsigned identity = name & 0x1FFFFF, manufacturer = (name >> 21) & 0x7FF;
    const unsigned ecu = (name >> 32) & 7, functionInstance = (name >> 35) & 0x1F;
    const unsigned function = (name >> 40) & 0xFF, system = (name >> 49) & 0x7F;
    const unsigned systemInstance = (name >> 56) & 0xF, industry = (name >> 60) & 7;
    const unsigned arbitrary = (name >> 63) & 1;
    char where[24];
    if (json) {
      std::snprintf(where, sizeof where, "%s{\"address\": %d, ", first ? "" : ", ", address);
    } else {
      std::snprintf(where, sizeof where, address < 0 ? "cannot-claim " : "SA %02X ", address);
    }
    std::printf(json ? "%s\"name\": \"%016llX\", \"identity\": %u, \"manufacturer\": %u, "
                       "\"ecu_instance\": %u, \"function_instance\": %u, \"function\": %u, "
                       "\"vehicle_system\": %u, \"vehicle_system_instance\": %u, "
                       "\"industry_group\": %u, \"arbitrary_address\": %u}"
                     : "%sNAME %016llX identity %u manufacturer %u ecu-instance %u "
                       "function-instance %u function %u vehicle-system %u "
                       "vehicle-system-instance %u industry-group %u arbitrary-address %u\n",
                where, static_cast<unsigned long long>(name), identity, manufacturer, ecu,
                functionInstance, function, system, systemInstance, industry, arbitrary);
    first = false;
  };
  // Held addresses come first in ascending order, then the cannot-claim entries.
  for (const auto& [address, name] : holders) print(address, name);
  for (uint64_t name : cannotClaim) print(-1, name);
  if (json) std::printf("]\n");
}

}  // namespace


// Bad input is refused with 2 before any connect; --source stops at FD, while --to may be FF for
// all.
int RunJ1939Tool(int16_t device, const J1939ToolOptions& o) {
  uint32_t to = 0, source = 0, pgn = 0;
  if (!Hex(o.toText, 0xFF, to) || !Hex(o.sourceText, 0xFD, source)) {
    std::fprintf(stderr, "zelctl: --to and --source take an address in hex (00 to FF / FD)\n");
    return 2;
  }
  // The PGN text is parsed only for request; the other tools set a fixed PGN just below, so a pgn
  // given with them is ignored.
  if (o.tool == "request" && !Hex(o.pgnText, 0x3FFFF, pgn)) {
    std::fprintf(stderr, "zelctl: j1939 request needs the PGN in hex (FEEC)\n");
    return 2;
  }
  if (o.tool == "vin") pgn = kPgnVin;
  if (o.tool == "dm1") pgn = kPgnDm1;
  if (o.tool == "dm2") pgn = kPgnDm2;
  if (o.tool == "addresses") pgn = kPgnClaim;
  J1939Session session;
  if (!session.Open(device, static_cast<uint8_t>(source))) return 1;
  if (!session.Request(pgn, static_cast<uint8_t>(to))) return 1;
  const std::vector<Message> all = session.Listen(o.listenS);
  // Every claim heard is printed, also those not sent in answer to the request, and the result is
  // 0 even when none came.
  if (o.tool == "addresses") {
    PrintAddresses(all, o.json);
    return 0;
  }
  std::vector<Message> answers;
  std::vector<uint8_t> nacks;
  Collect(all, pgn, static_cast<uint8_t>(to), session.Source(), answers, nacks);
  // Only a note on stderr; the output that follows is still printed, as empty JSON arrays where
  // that applies.
  if (answers.empty() && nacks.empty()) {
    std::fprintf(stderr, "zelctl: no answer to the request for PGN %04X within %g s\n", pgn,
                 o.listenS);
  }
  if (o.tool == "request") return PrintRequest(pgn, answers, nacks, o.json);
  if (o.tool == "vin") {
    for (size_t i = 0; i < answers.size(); ++i) {
      const std::string vin = Text(answers[i].data);
      if (o.json) {
        std::printf("%s{\"source\": %u, \"vin\": \"%s\"}", i ? ", " : "[", answers[i].source,
                    vin.c_str());
      } else {
        std::printf("SA %02X VIN %s\n", answers[i].source, vin.c_str());
      }
    }
    // The first answer opens the array with "[", so without answers the whole "[]" must be printed
    // here.
    if (o.json) std::printf(answers.empty() ? "[]\n" : "]\n");
  } else {
    PrintDm(o.tool == "dm1" ? "DM1" : "DM2", answers, o.json);
  }
  // For vin, dm1 and dm2 only answers count: NACKs alone still give 1.
  return answers.empty() ? 1 : 0;
}

}  // namespace zel::ctl
