// The INI file is read here with the library's rules (case-insensitive names, trimmed
// values, the first match wins), only to say which part of it an error is about; the
// library stays the one that decides.

#include "zelctl/error_context.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "zel/rp1210a.h"

namespace zel::ctl {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Also strips '\r', since getline on a binary stream leaves the CR of CR LF line ends; all-blank
// text gives an empty string.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Items are trimmed and blank ones dropped: "1, ,3" gives "1" and "3".
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!Trim(item).empty()) items.push_back(Trim(item));
  }
  return items;
}

// Sections by lower-case name, each with its keys by lower-case name.
class IniFile {
 public:
  // False only when the file cannot be opened; lines that fit no rule are skipped, not reported.
  bool Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string line;
    std::map<std::string, std::string>* section = nullptr;
    while (std::getline(file, line)) {
      line = Trim(line);
      // Blank lines and lines starting with ';' are skipped; a ';' later on a line stays part of
      // the value.
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[') {
        const size_t end = line.find(']');
        // A repeated header, in any case, reopens the same map, so its keys join the earlier ones;
        // without ']' the rest of the line is the name, and blanks inside the brackets are kept.
        section = &sections_[Lower(line.substr(1, end == std::string::npos ? end : end - 1))];
        continue;
      }
      const size_t equals = line.find('=');
      // Keys before the first header and lines without '=' are ignored.
      if (section == nullptr || equals == std::string::npos) continue;
      // emplace leaves an existing key as it is, so the first value of a repeated key wins.
      section->emplace(Lower(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1)));
    }
    return true;
  }
  bool HasSection(const std::string& name) const { return sections_.count(Lower(name)) > 0; }
  // The key's value; false when the section or the key is missing.
  bool Get(const std::string& section, const std::string& key, std::string& value) const {
    const auto s = sections_.find(Lower(section));
    if (s == sections_.end()) return false;
    const auto k = s->second.find(Lower(key));
    if (k == s->second.end()) return false;
    value = k->second;
    return true;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

// ZEL_PREFIX when set and non-empty, else $HOME/.zel; with HOME unset this becomes "/.zel".
std::string Prefix() {
  const char* prefix = std::getenv("ZEL_PREFIX");
  if (prefix != nullptr && prefix[0] != '\0') return prefix;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.zel";
}

// The first section or key the library looks for in vain, in the order it reads them.
std::string MissingPart(const IniFile& ini, const std::string& protocol) {
  std::string value;
  if (!ini.HasSection("VendorInformation")) return "no section [VendorInformation]";
  for (const char* key : {"Name", "MessageString", "ErrorString", "FirmWareVersion",
                          "TimeStampWeight", "Protocols", "Devices"}) {
    if (!ini.Get("VendorInformation", key, value)) {
      return std::string("no key ") + key + " in [VendorInformation]";
    }
  }
  // Protocols is read again because the loop above left the value of Devices in `value`.
  ini.Get("VendorInformation", "Protocols", value);
  // Each listed entry n names a section [ProtocolInformation<n>], checked in list order.
  for (const std::string& n : Split(value)) {
    const std::string section = "ProtocolInformation" + n;
    std::string name;
    if (!ini.HasSection(section)) {
      return "no section [" + section + "] (listed in Protocols of [VendorInformation])";
    }
    if (!ini.Get(section, "ProtocolString", name)) return "no key ProtocolString in [" + section + "]";
    // ProtocolString is compared exactly, case included; sections of other protocols are checked
    // only for that key.
    if (name != protocol) continue;
    for (const char* key : {"ProtocolDescription", "Devices"}) {
      if (!ini.Get(section, key, value)) return std::string("no key ") + key + " in [" + section + "]";
    }
    // An empty answer means nothing was found missing, and the caller then names only the file.
    return {};
  }
  return {};
}

// Where the port name `link` leads: " -> TARGET", with " (missing)" when nothing is there
// any more (a simulator that has ended, an adapter unplugged); "" when it is no link.
std::string LinkTarget(const std::string& link) {
  std::error_code error;
  // With the error_code overloads a missing path is simply no link, and no exception is thrown.
  if (!std::filesystem::is_symlink(link, error)) return {};
  // The target is the link's stored text, relative or absolute.
  const std::filesystem::path target = std::filesystem::read_symlink(link, error);
  if (error) return {};
  // exists follows the link, so it is false when the target is gone.
  const bool there = std::filesystem::exists(link, error);
  return " -> " + target.string() + (there ? "" : " (missing)");
}

// The ports of the device's DeviceParams, with where each leads on this system.
std::string PortsOf(const IniFile& ini, int device) {
  const std::string section = "DeviceInformation" + std::to_string(device);
  std::string list;
  // Without DeviceParams the answer is empty, and the caller names only the device and the file.
  if (!ini.Get(section, "DeviceParams", list)) return {};
  std::string text;
  for (const std::string& item : Split(list)) {
    const std::string upper = Lower(item);
    // Only items containing com or lpt, in any case, are listed; other DeviceParams items are
    // skipped.
    if (upper.find("com") == std::string::npos && upper.find("lpt") == std::string::npos) continue;
    if (!text.empty()) text += ", ";
    text += item;
    // Example: COM3 gives the link <prefix>/dosdevices/com3 and the fallback /dev/ttyS2, the
    // number less one.
    if (upper.rfind("com", 0) == 0) {
      const std::string number = item.substr(3);
      const std::string link = Prefix() + "/dosdevices/com" + number;
      text += " (" + link + LinkTarget(link) + ", else /dev/ttyS" +
              std::to_string(std::atoi(number.c_str()) - 1) + ")";
    } else if (upper.rfind("lpt", 0) == 0) {
      // Example: LPT1 gives <prefix>/dosdevices/zel1, with no fallback.
      const std::string link = Prefix() + "/dosdevices/zel" + item.substr(3);
      text += " (" + link + LinkTarget(link) + ")";
    }
  }
  return "port " + text + ", from DeviceParams=" + list + " in [" + section + "]";
}

}  // namespace

std::string IniPath() { return Prefix() + "/VRXRP32.INI"; }

// Loads the INI once and picks a sentence by the library's error code; codes not handled below
// give an empty string.
std::string ConnectErrorContext(int code, const std::string& protocol, int device) {
  const std::string path = IniPath();
  IniFile ini;
  const bool loaded = ini.Load(path);
  switch (code) {
    case ERR_INI_FILE_NOT_FOUND:
      // Not loaded means the file could not be opened; otherwise this code is put down to a
      // missing Name.
      if (!loaded) return "INI file " + path + " cannot be read (make install-config puts one there)";
      return "INI file " + path + ": no Name in [VendorInformation]";
    case ERR_INI_SECTION_NOT_FOUND:
    case ERR_INI_KEY_NOT_FOUND: {
      // Without a loaded file, or when nothing is found missing, only the path is named.
      const std::string missing = loaded ? MissingPart(ini, protocol) : "";
      return "INI file " + path + (missing.empty() ? "" : ": " + missing);
    }
    case ERR_INVALID_INI_VALUE:
      return "INI file " + path +
             ": a value is malformed (the vendor Name, a Protocols or Devices list)";
    case ERR_INVALID_DEVICE:
      return "device " + std::to_string(device) + ": no [DeviceInformation" +
             std::to_string(device) + "] with DeviceParams, or the " + protocol +
             " section does not list it in Devices, in " + path;
    case ERR_INVALID_PROTOCOL:
      return "protocol " + protocol + ": no ProtocolString=" + protocol +
             " in the [ProtocolInformationN] sections of Protocols in " + path;
    case ERR_PORT_IN_USE:
    case ERR_PORT_NOT_VALID:
    case ERR_ADAPTER_NOT_RESPONDING: {
      // Falls back to naming the device and the file when the INI is not loaded or has no
      // DeviceParams.
      const std::string ports = loaded ? PortsOf(ini, device) : "";
      return ports.empty() ? "the ports of device " + std::to_string(device) + " in " + path
                           : ports;
    }
    case ERR_PORT_ACCESS_DENIED: {
      const std::string ports = loaded ? PortsOf(ini, device) : "";
      return (ports.empty() ? "the ports of device " + std::to_string(device) + " in " + path
                            : ports) +
             "; the device exists but this user may not open it. Fix: sudo adduser $USER "
             "dialout, then log out and in again (ls -l of the device shows its group)";
    }
    case ERR_PROTOCOL_INCOMPATIBLE:
      // The wording depends on the protocol this client asked for: SIP, J1939 and CAN each name
      // the clients that exclude them, and any other protocol is told a SIP client is connected.
      if (protocol == "SIP") {
        return "a SIP client needs the adapter to itself: other clients are connected";
      }
      if (protocol == "J1939") {
        return "a CAN or SIP client is connected: J1939 and CAN exclude each other, and SIP "
               "excludes every other protocol";
      }
      if (protocol == "CAN") {
        return "a J1939 or SIP client is connected: J1939 and CAN exclude each other, and SIP "
               "excludes every other protocol";
      }
      return "a SIP client is connected: SIP excludes every other protocol";
    default:
      return {};
  }
}

// Reads the whole file and checks each Intel HEX record: a ':' start, pairs of hex digits, a CR
// end, the length byte, the checksum and the record counts. Returns an empty string when all hold,
// else the path, the line and the first rule broken.
std::string CheckFirmwareFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return path + ": cannot be read";
  // Bounds the file must meet: 30 to 32767 records, each of at most 128 bytes.
  constexpr int kMinRecords = 30;
  constexpr size_t kMaxRecordBytes = 128;
  constexpr int kMaxRecords = 32767;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Counts '\n' bytes from 1, so messages carry 1-based line numbers.
  int line = 1;
  int records = 0;
  bool started = false;
  bool endSeen = false;
  auto fail = [&](int at, const std::string& why) {
    return path + " line " + std::to_string(at) + ": " + why;
  };
  // The digit's value in either case, or -1 for any other character.
  auto hex = [](int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = std::toupper(c);
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c == '\n') ++line;
    if (c != ':') {
      // Text before the first ':' is skipped; after it, only CR, LF and 0x1A may stand between
      // records.
      if (started && c != '\r' && c != '\n' && c != 0x1A) {
        return fail(line, "text between records (a record starts with ':')");
      }
      continue;
    }
    started = true;
    const int recordLine = line;
    // endSeen still tells whether the previous record was the end-of-file record, so any record
    // after it fails.
    if (endSeen) return fail(line, "a record after the end-of-file record");
    std::vector<uint8_t> bytes;
    int high = -1;
    bool ended = false;
    while (i < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[i++]);
      // Only a CR ends a record; an LF inside is skipped, so a record ended by LF alone runs into
      // the next ':' and fails as a non-hex digit.
      if (d == '\r') {
        ended = true;
        break;
      }
      if (d == '\n') ++line;
      if (d == '\n' || d == 0x1A) continue;
      const int v = hex(d);
      if (v < 0) {
        char what[64];
        // Bytes that are not printable ASCII are shown as '?'.
        std::snprintf(what, sizeof what, "'%c' is not a hex digit", d >= 0x20 && d < 0x7F ? d : '?');
        return fail(line, what);
      }
      if (high < 0) {
        high = v;
        continue;
      }
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
      // Checked as bytes accumulate, so an overlong record stops at its 129th byte; the message
      // names the record's first line.
      if (bytes.size() > kMaxRecordBytes) return fail(recordLine, "a record of more than 128 bytes");
    }
    if (!ended) return fail(recordLine, "the record does not end with a carriage return");
    if (high >= 0) return fail(recordLine, "an odd number of hex digits");
    // Five bytes is the least: length, two address bytes, type and checksum.
    if (bytes.size() < 5) return fail(recordLine, "too short for an Intel HEX record");
    // The length byte counts data bytes only. Example: :00000001FF decodes to 00 00 00 01 FF, five
    // bytes with length 0.
    if (bytes[0] != bytes.size() - 5) {
      return fail(recordLine, "the length byte says " + std::to_string(bytes[0]) +
                                  " data bytes, the record holds " +
                                  std::to_string(bytes.size() - 5));
    }
    uint8_t sum = 0;
    // Every byte but the checksum is summed mod 256, and the checksum must bring the total to
    // zero. Example: :00000001FF sums to 01, so FF is needed.
    for (size_t b = 0; b + 1 < bytes.size(); ++b) sum = static_cast<uint8_t>(sum + bytes[b]);
    // A sum of 0 gives 0x100, which the cast turns into 00.
    const uint8_t expected = static_cast<uint8_t>(0x100 - sum);
    if (bytes.back() != expected) {
      char what[80];
      std::snprintf(what, sizeof what, "record checksum is %02X, the record needs %02X",
                    bytes.back(), expected);
      return fail(recordLine, what);
    }
    // Counted only after the record has passed every check.
    if (++records > kMaxRecords) return fail(recordLine, "more than 32767 records");
    // Type 01 marks end-of-file; since later records fail at the endSeen check, true after the
    // loop means the last record had type 01.
    endSeen = bytes[3] == 0x01;
  }
  // A file without any ':' ends here, even when it holds other text.
  if (records == 0) return path + ": no Intel HEX records";
  if (!endSeen) return path + ": no end-of-file record (:00000001FF) at the end";
  // Checked after the format, so a short but well-formed file gets this message.
  if (records < kMinRecords) {
    return path + " holds " + std::to_string(records) +
           " records; a firmware file has at least 30 (nothing was sent)";
  }
  return {};
}

}  // namespace zel::ctl
