/*
 * Builds a simulated J1939 ECU from a comma-separated text form and runs it as a bus node.
 * ParseJ1939Ecu fills a J1939EcuConfig, and the J1939Ecu constructor turns it into an address
 * claim plus a transport that accepts RTS connections only to the claimed address. OnFrame settles
 * claim contention first, then transport frames, then requests. Requests are answered from DataFor
 * through Answer (one padded frame, or the transport protocol) or with a NACK, and other whole
 * messages go into a 64-entry log. Tick must run for the ECU to announce its claim, and it also
 * drives transport time-outs and the DM1 sent once a second.
 */
#include "zelsim/j1939_ecu.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace zel::sim {
namespace {

constexpr uint64_t kDm1PeriodMs = 1000;
constexpr size_t kKeptMessages = 64;
constexpr uint8_t kNack = 1;

// Accepts at most 16 hex digits so the value fits 64 bits; the text must be consumed to its end
// and the value must not exceed max, else false.
bool ParseHex(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 16) return false;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 16);
  return *end == '\0' && value <= max;
}

// Digits only and at most 10 of them, so strtoull cannot overflow (9999999999 fits in 64 bits)
// before the range check against max.
bool ParseDecimal(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 10) {
    return false;
  }
  value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= max;
}

// "SPN:FMI:OC/SPN:FMI:OC"
bool ParseDtcs(const std::string& text, std::vector<J1939Dtc>& dtcs) {
  // Each '/'-separated item needs three ':' fields within J1939 ranges: SPN up to 0x7FFFF (19
  // bits), FMI up to 31, OC up to 126. The last field takes the rest of the item, so "1:2:3:4"
  // fails on "3:4". Entries are appended, not replaced, and an empty text gives no entries and
  // false. E.g. "100:1:3/110:0:1" adds {100,1,3} and {110,0,1}.
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, '/')) {
    std::stringstream parts(item);
    std::string spn, fmi, oc;
    uint64_t s = 0, f = 0, o = 0;
    if (!std::getline(parts, spn, ':') || !std::getline(parts, fmi, ':') ||
        !std::getline(parts, oc) || !ParseDecimal(spn, 0x7FFFF, s) || !ParseDecimal(fmi, 31, f) ||
        !ParseDecimal(oc, 126, o)) {
      return false;
    }
    dtcs.push_back(
        J1939Dtc{static_cast<uint32_t>(s), static_cast<uint8_t>(f), static_cast<uint8_t>(o)});
  }
  return !dtcs.empty();
}

std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Delimited(std::string text) {
  // Terminates the text with '*' unless it already ends with one: "ABC" becomes "ABC*", while
  // "A*B*" stays as it is.
  if (text.empty() || text.back() != '*') text += '*';
  return Text(text);
}

}  // namespace

bool ParseJ1939Ecu(const std::string& text, J1939EcuConfig& config, std::string& error) {
  // Starts from defaults so fields from an earlier parse never carry over.
  config = J1939EcuConfig{};
  std::stringstream items(text);
  std::string item;
  uint64_t value = 0;
  // The address comes first and must be hex up to FD, so FE and FF (the null and global addresses)
  // are rejected.
  if (!std::getline(items, item, ',') || !ParseHex(item, 0xFD, value)) {
    error = "the ECU's address (hex, 00 to FD) comes first: " + text;
    return false;
  }
  config.address = static_cast<uint8_t>(value);
  // The remaining items are key=value. A later vin, comp, soft, name or lamps replaces an earlier
  // one, but repeated dm1 or dm2 items append their DTCs because ParseDtcs does not clear the
  // list. An item without '=' or with an unknown key fails the whole parse.
  while (std::getline(items, item, ',')) {
    const size_t equals = item.find('=');
    const std::string key = item.substr(0, equals);
    const std::string v = equals == std::string::npos ? "" : item.substr(equals + 1);
    bool ok = equals != std::string::npos;
    if (!ok) {
    } else if (key == "name") {
      ok = ParseHex(v, UINT64_MAX, config.name);
      config.hasName = true;
    } else if (key == "vin") {
      config.vin = v;
    } else if (key == "comp") {
      config.componentId = v;
    } else if (key == "soft") {
      config.softwareId = v;
    } else if (key == "dm1") {
      ok = ParseDtcs(v, config.dm1);
    } else if (key == "dm2") {
      ok = ParseDtcs(v, config.dm2);
    } else if (key == "lamps") {
      ok = ParseHex(v, 0xFF, value);
      config.lamps = static_cast<uint8_t>(value);
    } else {
      ok = false;
    }
    if (!ok) {
      error = "bad ECU item '" + item + "' in " + text;
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> DiagnosticMessage(uint8_t lamps, const std::vector<J1939Dtc>& dtcs) {
  std::vector<uint8_t> data;
  // Reserves at least 8 bytes, the size of the empty and one-DTC forms.
  data.reserve(2 + 4 * std::max<size_t>(dtcs.size(), 2));
  data.push_back(lamps);
  data.push_back(0xFF);  // flash status: none
  // With no DTCs the message is still 8 bytes: lamps, FF, four zero bytes for "no fault", then FF
  // FF.
  if (dtcs.empty()) {
    for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}) data.push_back(b);
    return data;
  }
  // Example: lamps 44 with SPN 100, FMI 1, OC 3 gives 44 FF 64 00 01 03, then FF FF padding; SPN
  // bits 16-18 go into the top three bits of the third byte. Two or more DTCs exceed 8 bytes and
  // need the transport protocol.
  for (const J1939Dtc& dtc : dtcs) {
    data.push_back(static_cast<uint8_t>(dtc.spn));
    data.push_back(static_cast<uint8_t>(dtc.spn >> 8));
    data.push_back(static_cast<uint8_t>(((dtc.spn >> 16) & 0x07) << 5 | (dtc.fmi & 0x1F)));
    data.push_back(static_cast<uint8_t>(dtc.oc & 0x7F));  // conversion method bit 0
  }
  while (data.size() < 8) data.push_back(0xFF);
  return data;
}

// transport_ accepts RTS only to the address this ECU currently holds, so once the claim is lost,
// connections to it go unanswered.
J1939Ecu::J1939Ecu(const J1939EcuConfig& config)
    : config_(config),
      transport_([this](uint8_t a) { return claim_.holds && a == claim_.address; }) {
  claim_.address = config.address;
  // Without a configured NAME, one is built from the address (in bits 40-47 and 0-7) with 0x7FF in
  // bits 21-31; e.g. address 00 gives 0x00000000FFE00000.
  claim_.name = config.hasName
                    ? config.name
                    : (uint64_t{config.address} << 40 | uint64_t{0x7FF} << 21 | config.address);
  // The ECU holds its address from the start; the claim frame itself goes out on the first Tick.
  claim_.holds = true;
}

std::vector<J1939Message> J1939Ecu::Received() const {
  return {received_.begin(), received_.end()};
}

void J1939Ecu::Keep(J1939Message message) {
  received_.push_back(std::move(message));
  while (received_.size() > kKeptMessages) received_.pop_front();
}

bool J1939Ecu::DataFor(uint32_t pgn, std::vector<uint8_t>& data) const {
  switch (pgn) {
    case kPgnVin:
      // An empty string means the PGN is unsupported, which leads to a NACK for a request
      // addressed to this ECU.
      if (config_.vin.empty()) return false;
      data = Delimited(config_.vin);
      return true;
    case kPgnComponentId:
      if (config_.componentId.empty()) return false;
      data = Delimited(config_.componentId);
      return true;
    case kPgnSoftwareId: {
      if (config_.softwareId.empty()) return false;
      // The field count is the number of '*' terminators: "1.0*2.3" becomes "1.0*2.3*", so the
      // data is 02 followed by those 8 characters.
      const std::vector<uint8_t> fields = Delimited(config_.softwareId);
      size_t count = 0;
      for (uint8_t c : fields) count += c == '*';
      data = {static_cast<uint8_t>(count)};
      data.insert(data.end(), fields.begin(), fields.end());
      return true;
    }
    // DM1 and DM2 are always answered, even with no DTCs.
    case kPgnDm1:
      data = DiagnosticMessage(config_.lamps, config_.dm1);
      return true;
    case kPgnDm2:
      data = DiagnosticMessage(config_.lamps, config_.dm2);
      return true;
    default:
      return false;
  }
}

void J1939Ecu::Answer(uint32_t pgn, const std::vector<uint8_t>& data, uint8_t to, uint64_t nowMs,
                      std::vector<J1939Frame>& out) {
  // Up to 8 bytes go as one frame padded with FF at priority 6; for a PDU2 PGN, J1939Frame::Make
  // sends it to FF whatever `to` is.
  if (data.size() <= 8) {
    std::vector<uint8_t> padded = data;
    padded.resize(8, 0xFF);
    out.push_back(J1939Frame::Make(pgn, 6, claim_.address, to, padded.data(), 8));
    return;
  }
  // Longer data goes through the transport: BAM when `to` is FF, else RTS/CTS to `to`. If Send
  // refuses because a connection to that node is already open, nothing goes out.
  J1939Message message;
  message.pgn = pgn;
  message.source = claim_.address;
  message.destination = to;
  message.data = data;
  transport_.Send(message, nowMs, out);
}

void J1939Ecu::Nack(uint32_t pgn, uint8_t requester, std::vector<J1939Frame>& out) const {
  // Acknowledgement data: control byte 1 (NACK), then FF for the group function and two reserved
  // bytes, the requester's address, and the requested PGN least significant byte first. It is sent
  // to FF at priority 6.
  const uint8_t data[8] = {kNack,
                           0xFF,
                           0xFF,
                           0xFF,
                           requester,
                           static_cast<uint8_t>(pgn),
                           static_cast<uint8_t>(pgn >> 8),
                           static_cast<uint8_t>(pgn >> 16)};
  out.push_back(J1939Frame::Make(kPgnAcknowledgement, 6, claim_.address, kGlobalAddress, data, 8));
}

void J1939Ecu::OnFrame(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out) {
  // A competing claim for this address is decided before anything else. After losing its address,
  // the ECU only answers global requests for the address claim, with cannot-claim.
  if (claim_.OnClaimSeen(frame, out)) return;
  if (!claim_.holds) {
    claim_.OnRequest(frame, out);  // cannot claim
    return;
  }
  std::vector<J1939Message> done;
  // TP.CM and TP.DT frames stop here, even malformed short ones; messages they complete are kept.
  if (transport_.OnFrame(frame, nowMs, out, done)) {
    for (J1939Message& m : done) Keep(std::move(m));
    return;
  }
  // Frames to another node's address are ignored. Frames to this ECU or to FF that are not
  // requests are kept as whole messages, converted through the bus form.
  const bool toUs = frame.destination == claim_.address;
  if (!toUs && frame.destination != kGlobalAddress) return;
  uint32_t requested = 0;
  if (!IsRequest(frame, &requested)) {
    J1939Message whole;
    if (J1939Message::FromBus(frame.ToBus(), whole)) Keep(std::move(whole));
    return;
  }
  // A request for the address claim is answered with the claim itself.
  if (claim_.OnRequest(frame, out)) return;
  std::vector<uint8_t> data;
  if (DataFor(requested, data)) {
    // PDU2 answers are broadcasts; long ones go to the requester by connection when asked
    // directly.
    Answer(requested, data, toUs ? frame.source : kGlobalAddress, nowMs, out);
  } else if (toUs) {
    // Only a request addressed to this ECU is NACKed; a request to FF for an unsupported PGN gets
    // no answer.
    Nack(requested, frame.source, out);
  }
}

void J1939Ecu::Tick(uint64_t nowMs, std::vector<J1939Frame>& out) {
  // The first Tick announces the claim and schedules the first DM1 one period later: a first Tick
  // at 5 ms gives DM1 at 1005, 2005 and so on.
  if (!announced_) {
    announced_ = true;
    out.push_back(claim_.Frame());
    nextDm1Ms_ = nowMs + kDm1PeriodMs;
  }
  // Transport time-outs run on every Tick, even after the address is lost.
  transport_.Tick(nowMs, out);
  // Periodic DM1 goes out only while the address is held and active DTCs exist. It is broadcast,
  // so two or more DTCs go by BAM.
  if (!claim_.holds || config_.dm1.empty() || nowMs < nextDm1Ms_) return;
  nextDm1Ms_ = nowMs + kDm1PeriodMs;
  Answer(kPgnDm1, DiagnosticMessage(config_.lamps, config_.dm1), kGlobalAddress, nowMs, out);
}

}  // namespace zel::sim
