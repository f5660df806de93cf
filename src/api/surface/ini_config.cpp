// The INI checks run in a fixed order and the first failure decides the code, so that a
// defective file always gives the same answer. Every value is read into a fixed buffer; the
// number lists are split in place, which is why each buffer has a byte beyond the 100 that
// the lookup may fill.

#include "api/surface/ini_config.h"

#include <cstdio>
#include <cstring>

#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "platform/ini.h"

namespace zel {
namespace {

constexpr const char* kKeyMissing = "INI file error";
constexpr const char* kSectionMissing = "ERROR_INI_SECTION";
constexpr size_t kSectionNameSize = 32;

uint32_t Lookup(const char* section, const char* key, const char* defaultValue, char* buffer,
                uint32_t size) {
  return platform::ReadProfileString(section, key, defaultValue, buffer, size, kIniFileName);
}

// True when the section exists and has keys (listing them does not give the default).
bool SectionExists(const char* section) {
  IniValue keys = {};
  Lookup(section, nullptr, kSectionMissing, keys, kIniValueSize);
  return std::strcmp(keys, kSectionMissing) != 0;
}

// The items of a split number list, one after the other up to the first empty one.
const char* NextItem(const char* item) { return item + std::strlen(item) + 1; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte written as two hex digits right after the 'x' at `x`; -1 when they are not there.
int HexByteAfter(const char* x) {
  if (x == nullptr || x[1] == '\0' || x[2] == '\0') return -1;
  const int high = HexDigit(x[1]);
  const int low = HexDigit(x[2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// "BTR0=0x01,BTR1=0x2F" or "0x03 0x1C": the two bytes written after the first two letters
// x. False, and nothing written, when the value does not hold both.
bool ParseCanBitTiming(const char* value, uint8_t* bytes) {
  const char* first = std::strchr(value, 'x');
  const int byte0 = HexByteAfter(first);
  if (byte0 < 0) return false;
  const int byte1 = HexByteAfter(std::strchr(first + 1, 'x'));
  if (byte1 < 0) return false;
  bytes[0] = static_cast<uint8_t>(byte0);
  bytes[1] = static_cast<uint8_t>(byte1);
  return true;
}

// Copies at most size - 1 characters and terminates.
void CopyText(char* destination, size_t size, const char* source) {
  size_t n = 0;
  while (n + 1 < size && source[n] != '\0') {
    destination[n] = source[n];
    ++n;
  }
  destination[n] = '\0';
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }
bool IsPortItem(const char* item) { return Contains(item, "COM") || Contains(item, "LPT"); }

bool IsBaudRate(const char* item) {
  if (*item == '\0' || std::strlen(item) > 6) return false;
  long value = 0;
  for (const char* c = item; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
  }
  return value == 9600 || value == 19200 || value == 38400 || value == 57600 || value == 115200;
}

bool IsPortAddress(const char* item) {
  if (item[0] != '0' || (item[1] != 'x' && item[1] != 'X')) return false;
  const char* digits = item + 2;
  if (std::strlen(digits) > 4) return false;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (HexDigit(*c) < 0) return false;
  }
  return true;
}

int32_t ProtocolKindOf(const char* name) {
  if (std::strcmp(name, "SIP") == 0) return kind::kSip;
  if (std::strcmp(name, "J1708") == 0) return kind::kJ1708;
  if (std::strcmp(name, "CAN") == 0) return kind::kCan;
  // "ISO15765": a client kind of the CAN link (its slot says which, ClientSlot::linkClient).
  if (std::strcmp(name, "ISO15765") == 0) return kind::kCan;
  if (std::strcmp(name, "J1939") == 0) return kind::kJ1939;
  return 0;
}

}  // namespace

int16_t LoadConnectConfig(const char* protocolName, int16_t deviceId, uint8_t* canBitTiming,
                          ConnectConfig& config) {
  config = ConnectConfig{};
  int16_t result = CheckIniFile();
  if (result != 0) return result;
  result = ReadVendorInformation(protocolName, deviceId, config.settings, canBitTiming);
  if (result != 0) return result;
  config.protocolKind = ProtocolKindOf(protocolName);
  if (config.protocolKind == 0) return ERR_INVALID_PROTOCOL;
  IniValue deviceParams;
  if (ReadDeviceParams(deviceId, deviceParams) == 0) return ERR_INVALID_DEVICE;
  return ParsePortList(deviceParams[0] != '\0' ? deviceParams : kDefaultPortList, config.ports);
}

bool ReadIniKey(const char* section, const char* key, IniValue& value) {
  std::memset(value, 0, sizeof value);
  const uint32_t length = Lookup(section, key, kKeyMissing, value, kIniValueSize);
  if (std::strcmp(value, kKeyMissing) == 0) return false;
  value[length + 1] = '\0';  // length <= 99: within the spare byte
  return true;
}

int16_t CheckIniFile() {
  char name[128] = {};
  Lookup("VendorInformation", "Name", kKeyMissing, name, sizeof name);
  if (std::strcmp(name, kKeyMissing) == 0) return ERR_INI_FILE_NOT_FOUND;
  if (!Contains(name, "ZELCOMM") && !Contains(name, "Zelcomm")) return ERR_INVALID_INI_VALUE;
  return 0;
}

bool ValidateNumberList(char* value) {
  size_t commas = 0;
  for (char* c = value; *c != '\0'; ++c) {
    if (*c == ',') {
      *c = '\0';
      ++commas;
    }
  }
  if (value[0] == '\0') return false;
  size_t items = 0;
  for (const char* item = value; *item != '\0'; item = NextItem(item)) {
    int number = 0;
    for (const char* c = item; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') return false;
      number = number * 10 + (*c - '0');
      if (number > 255) return false;
    }
    ++items;
  }
  // A value ending with a comma walks as many items as it has commas.
  return items != commas;
}

int16_t ReadVendorInformation(const char* protocolName, int16_t deviceId, VendorSettings& settings,
                              uint8_t* canBitTiming) {
  constexpr const char* kVendor = "VendorInformation";
  settings = VendorSettings{};
  if (!SectionExists(kVendor)) return ERR_INI_SECTION_NOT_FOUND;

  IniValue value;
  if (!ReadIniKey(kVendor, "Name", value)) return ERR_INI_KEY_NOT_FOUND;
  if (!ReadIniKey(kVendor, "MessageString", value)) return ERR_INI_KEY_NOT_FOUND;
  CopyText(settings.messageString, sizeof settings.messageString, value);
  if (!ReadIniKey(kVendor, "ErrorString", value)) return ERR_INI_KEY_NOT_FOUND;
  CopyText(settings.errorString, sizeof settings.errorString, value);
  if (!ReadIniKey(kVendor, "FirmWareVersion", value)) return ERR_INI_KEY_NOT_FOUND;
  CopyText(settings.firmwareVersion, sizeof settings.firmwareVersion, value);
  if (!ReadIniKey(kVendor, "TimeStampWeight", value)) return ERR_INI_KEY_NOT_FOUND;

  IniValue protocols;
  IniValue devices;
  if (!ReadIniKey(kVendor, "Protocols", protocols)) return ERR_INI_KEY_NOT_FOUND;
  if (!ReadIniKey(kVendor, "Devices", devices)) return ERR_INI_KEY_NOT_FOUND;
  if (!ValidateNumberList(protocols)) return ERR_INVALID_INI_VALUE;
  if (!ValidateNumberList(devices)) return ERR_INVALID_INI_VALUE;

  return ReadProtocolInformation(protocolName, protocols, deviceId, settings.j1708Compatibility,
                                 canBitTiming);
}

int16_t ReadProtocolInformation(const char* protocolName, const char* protocols, int16_t deviceId,
                                bool& j1708Compatibility, uint8_t* canBitTiming) {
  j1708Compatibility = false;
  char section[kSectionNameSize] = {};
  int16_t result = ERR_INVALID_PROTOCOL;
  IniValue value;
  for (const char* item = protocols; *item != '\0'; item = NextItem(item)) {
    std::snprintf(section, sizeof section, "ProtocolInformation%s", item);
    if (!SectionExists(section)) {
      result = ERR_INI_SECTION_NOT_FOUND;
      break;
    }
    if (!ReadIniKey(section, "ProtocolString", value)) {
      result = ERR_INI_KEY_NOT_FOUND;
      break;
    }
    if (std::strcmp(value, protocolName) == 0) {
      result = 0;
      break;
    }
    result = ERR_INVALID_PROTOCOL;
  }

  // The remaining keys come from the section examined last, whatever the outcome above; a
  // rule only sets the result while it is still 0.
  if (!ReadIniKey(section, "ProtocolDescription", value) && result == 0) {
    result = ERR_INI_KEY_NOT_FOUND;
  }
  if (std::strcmp(protocolName, "J1708") == 0 && result == 0 &&
      ReadIniKey(section, "Compatibility", value)) {
    j1708Compatibility = std::strcmp(value, "RODAVU") == 0 || std::strcmp(value, "RODAVU32") == 0;
  }
  if ((std::strcmp(protocolName, "CAN") == 0 || std::strcmp(protocolName, "SCAN") == 0 ||
       std::strcmp(protocolName, "ISO15765") == 0) &&
      result == 0 && ReadIniKey(section, "ProtocolParams", value)) {
    // A value without two readable bytes is refused rather than read past its end.
    if (!ParseCanBitTiming(value, canBitTiming)) result = ERR_INVALID_INI_VALUE;
  }
  IniValue devices;
  if (!ReadIniKey(section, "Devices", devices)) {
    if (result == 0) result = ERR_INI_KEY_NOT_FOUND;
  } else if (!ValidateNumberList(devices)) {
    if (result == 0) result = ERR_INVALID_INI_VALUE;
  }
  if (result != 0) return result;

  // Compared as text: a list item 01 does not name device 1.
  char device[8];
  std::snprintf(device, sizeof device, "%d", deviceId);
  for (const char* item = devices; *item != '\0'; item = NextItem(item)) {
    if (std::strcmp(item, device) == 0) return 0;
  }
  return ERR_INVALID_DEVICE;
}

uint32_t ReadDeviceParams(int16_t deviceId, IniValue& value) {
  char section[kSectionNameSize];
  std::snprintf(section, sizeof section, "DeviceInformation%d", deviceId);
  std::memset(value, 0, sizeof value);
  const uint32_t length = Lookup(section, "DeviceParams", kKeyMissing, value, kIniValueSize);
  if (std::strcmp(value, kKeyMissing) == 0) return 0;
  return length + 1;
}

int16_t ParsePortList(const char* text, PortEntry* entries) {
  char list[kIniValueSize] = {};
  CopyText(list, sizeof list, text != nullptr ? text : "");

  // The items, runs of commas counting as one separator.
  const char* items[kIniValueSize / 2 + 1];
  int itemCount = 0;
  for (char* c = list; *c != '\0';) {
    if (*c == ',') {
      *c++ = '\0';
      continue;
    }
    items[itemCount++] = c;
    while (*c != '\0' && *c != ',') ++c;
  }

  int filled = 0;
  int next = 0;
  while (next < itemCount && filled < kMaxPortEntries) {
    const char* port = items[next++];
    if (!IsPortItem(port)) return ERR_INVALID_PORT_LIST;
    // The list has at most 99 characters, so any entry made of its items fits.
    char entry[kIniValueSize + 1] = {};
    std::strcpy(entry, port);
    auto append = [&](const char* parameter) {
      std::strcat(entry, ",");
      std::strcat(entry, parameter);
    };
    if (Contains(entry, "COM") && next < itemCount && !IsPortItem(items[next])) {
      if (!IsBaudRate(items[next])) return ERR_INVALID_PORT_LIST;
      append(items[next++]);
    }
    if (Contains(entry, "LPT") && next < itemCount && !IsPortItem(items[next])) {
      if (!IsPortAddress(items[next])) return ERR_INVALID_PORT_LIST;
      append(items[next++]);
    }
    // An entry that does not fit would be cut into another port's name.
    if (std::strlen(entry) >= kPortEntrySize) return ERR_INVALID_PORT_LIST;
    std::memcpy(entries[filled++], entry, std::strlen(entry) + 1);
  }
  // Nothing to try (a list made only of commas) is as invalid as a wrong item.
  return filled == 0 ? ERR_INVALID_PORT_LIST : 0;
}

}  // namespace zel
