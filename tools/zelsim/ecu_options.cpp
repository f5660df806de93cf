/*
 * Turns the --ecu option text into an EcuConfig, builds a SimEcu from it, and applies the runtime
 * "ecu N ..." commands to ECUs listed in --ecu order. Three small parsers check every value and
 * accept only digits, so strtoul always reads the whole text.
 */
#include "zelsim/ecu_options.h"

#include <cstdlib>
#include <sstream>

namespace zel::sim {
namespace {

bool Hex(const std::string& text, unsigned long& value, size_t maxDigits) {
  // maxDigits bounds the value; for example, 2 digits give at most 0xFF.
  if (text.empty() || text.size() > maxDigits ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  value = std::strtoul(text.c_str(), nullptr, 16);
  return true;
}

bool HexBytes(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  // The text is read as pairs of hex digits. An empty text is accepted and yields no bytes, so
  // "did=F190:" sets an empty value.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned long b = 0;
    if (!Hex(text.substr(i, 2), b, 2)) return false;
    out.push_back(static_cast<uint8_t>(b));
  }
  return true;
}

bool Decimal(const std::string& text, unsigned long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

bool ParseEcuOption(const std::string& text, EcuConfig& config, std::string& error) {
  // The config is reset first so items from an earlier call never carry over; on failure it holds
  // the items parsed so far.
  config = EcuConfig{};
  std::stringstream in(text);
  std::string item;
  // The first comma-separated item is always the addressing. A later empty item, such as two
  // commas in a row, fails as a bad item.
  std::getline(in, item, ',');
  if (!ParseEcuAddressing(item, config.addressing)) {
    error = "--ecu needs REQ:RESP in hex (7E0:7E8, 18DA00F1:18DAF100): " + text;
    return false;
  }
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    const size_t colon = value.find(':');
    const std::string left = value.substr(0, colon);
    const std::string right = colon == std::string::npos ? "" : value.substr(colon + 1);
    unsigned long a = 0, b = 0;
    std::vector<uint8_t> bytes;
    // The vin text is stored as its raw characters under the VIN DID.
    if (key == "vin" && !value.empty()) {
      config.dids.emplace_back(UdsEcu::kVinDid, std::vector<uint8_t>(value.begin(), value.end()));
    } else if (key == "did" && left.size() == 4 && Hex(left, a, 4) && HexBytes(right, bytes)) {
      config.dids.emplace_back(static_cast<uint16_t>(a), bytes);
    } else if (key == "dtc" && left.size() == 6 && Hex(left, a, 6) && right.size() == 2 &&
               Hex(right, b, 2)) {
      config.dtcs.push_back({static_cast<uint32_t>(a), static_cast<uint8_t>(b)});
      // This flag makes MakeEcu replace the ECU's list, even though each dtc= only appends here.
      config.dtcsGiven = true;
    } else if (key == "fc" && Decimal(left, a) && a <= 255 && Hex(right, b, 2)) {
      config.blockSize = static_cast<int>(a);
      config.stmin = static_cast<int>(b);
    } else {
      error = "--ecu: bad item " + item;
      return false;
    }
  }
  return true;
}

std::unique_ptr<SimEcu> MakeEcu(SimAdapter& adapter, const EcuConfig& config) {
  auto ecu = std::make_unique<SimEcu>(adapter, config.addressing);
  for (const auto& [did, data] : config.dids) ecu->Uds().SetDid(did, data);
  if (config.dtcsGiven) ecu->Uds().SetDtcs(config.dtcs);
  // A value of -1 means no fc= item was given, so the ECU keeps its own Flow Control.
  if (config.blockSize >= 0) {
    ecu->SetFlowControl(static_cast<uint8_t>(config.blockSize), static_cast<uint8_t>(config.stmin));
  }
  return ecu;
}

bool RunEcuCommand(const std::string& arguments, std::vector<std::unique_ptr<SimEcu>>& ecus,
                   std::string& error) {
  std::stringstream in(arguments);
  std::string number, command, arg1, arg2;
  in >> number >> command >> arg1 >> arg2;
  unsigned long n = 0, a = 0, b = 0;
  // Missing words leave their strings empty, so Decimal fails and hasA is false. N counts from 1,
  // so "2 drop-cf 3" acts on ecus[1].
  if (!Decimal(number, n) || n == 0 || n > ecus.size()) {
    error = "no ECU " + number;
    return false;
  }
  SimEcu& ecu = *ecus[n - 1];
  const bool hasA = Decimal(arg1, a);
  if (command == "drop-cf" && hasA) {
    ecu.DropConsecutive(static_cast<int>(a));
  } else if (command == "wrong-sn" && hasA) {
    ecu.WrongSequence(static_cast<int>(a));
  } else if (command == "no-fc") {
    ecu.NoFlowControl();
  } else if (command == "slow-cf" && hasA) {
    ecu.SlowConsecutive(static_cast<uint32_t>(a));
  } else if (command == "wait" && hasA) {
    ecu.WaitFrames(static_cast<int>(a));
  } else if (command == "overflow") {
    ecu.Overflow();
  } else if (command == "silent" && (arg1 == "on" || arg1 == "off")) {
    ecu.SetSilent(arg1 == "on");
  } else if (command == "fc" && hasA && a <= 255 && Hex(arg2, b, 2)) {
    ecu.SetFlowControl(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
  } else {
    error = "bad ECU command: " + command;
    return false;
  }
  return true;
}

}  // namespace zel::sim
