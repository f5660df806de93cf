#pragma once
// Reading and validating "VRXRP32.INI", anew at every connect: the vendor section, the
// protocol sections listed in it, the device's section and its port list. The file is read
// through the platform's private-profile reader under its bare name, so it is looked up in
// the configuration directory (the prefix on Linux). The library never writes it.
//
// Layout:
//   [VendorInformation]  Name (contains ZELCOMM or Zelcomm), MessageString, ErrorString,
//                        FirmWareVersion, TimeStampWeight, Protocols (numbers), Devices
//   [ProtocolInformation<n>] for each n of Protocols: ProtocolString, ProtocolDescription,
//                        Devices, optional Compatibility (J1708) and ProtocolParams (CAN)
//   [DeviceInformation<d>] DeviceParams: port list, empty = "COM1,COM2,LPT1,LPT2"

#include <cstdint>

namespace zel {

constexpr const char* kIniFileName = "VRXRP32.INI";
constexpr const char* kDefaultPortList = "COM1,COM2,LPT1,LPT2";

// Value buffers: 100 characters as the lookup fills them, plus the byte that a number list's
// split needs beyond the value's own terminator.
constexpr uint32_t kIniValueSize = 100;
using IniValue = char[kIniValueSize + 1];

// A port entry: a port name, optionally followed by a comma and a baud rate or an address
// ("COM1", "COM3,57600", "LPT1,0x378"); at most 14 characters.
constexpr int kMaxPortEntries = 8;
constexpr int kPortEntrySize = 15;
using PortEntry = char[kPortEntrySize];

// What the vendor and protocol sections give to a connect.
struct VendorSettings {
  char messageString[100] = {};   // window-message name of received-message notifications
  char errorString[100] = {};     // window-message name of error notifications
  char firmwareVersion[16] = {};  // newest adapter firmware supported, e.g. "2.4"
  bool j1708Compatibility = false;
};

// Everything a connect takes from the file, in the order the checks run.
struct ConnectConfig {
  VendorSettings settings;
  int32_t protocolKind = 0;  // int32_t of the protocol name
  PortEntry ports[kMaxPortEntries] = {};
};

// The INI steps of a connect: CheckIniFile, ReadVendorInformation (which may write
// `canBitTiming`, even when a later step fails), the protocol kind of the name ("SIP",
// "J1708", "J1939", "CAN", compared exactly; 136 otherwise), the device's port list (134 when
// DeviceParams is missing; empty means kDefaultPortList) and its entries. 0, or the first
// failure's code: 134, 136, 202, 204, 205, 206 or 208.
int16_t LoadConnectConfig(const char* protocolName, int16_t deviceId, uint8_t* canBitTiming,
                          ConnectConfig& config);

// The key's value into `value`: true when present. A key counts as missing when the lookup
// gives back its default text "INI file error". A second NUL follows the value's terminator.
bool ReadIniKey(const char* section, const char* key, IniValue& value);

// VendorInformation/Name present (else 202) and containing the maker's name in one of its
// two forms (else 206): 0, 202 or 206.
int16_t CheckIniFile();

// The vendor section's keys and then the protocol's section (ReadProtocolInformation). Fills
// `settings`; writes the two CAN bit-timing bytes of a CAN (or SCAN) section's ProtocolParams
// into `canBitTiming`. 0, 134, 136, 204, 205 or 206.
int16_t ReadVendorInformation(const char* protocolName, int16_t deviceId, VendorSettings& settings,
                              uint8_t* canBitTiming);

// Walks the split Protocols list for the section whose ProtocolString is `protocolName`, then
// reads that section's keys (J1708 compatibility, CAN bit timing, the device list, in which
// `deviceId` must stand as text). 0, 134, 136, 204, 205 or 206.
int16_t ReadProtocolInformation(const char* protocolName, const char* protocols, int16_t deviceId,
                                bool& j1708Compatibility, uint8_t* canBitTiming);

// Validates a comma-separated list of decimal numbers 0..255 in place (commas become NULs);
// the value must be followed by a second NUL. False for an empty value, a non-digit, a number
// above 255, or a value ending with a comma. The walk stops at the first empty item.
bool ValidateNumberList(char* value);

// DeviceInformation<deviceId>/DeviceParams into `value`: 0 when missing, else its length + 1.
uint32_t ReadDeviceParams(int16_t deviceId, IniValue& value);

// Splits a port list into at most 8 entries (items after the eighth entry are ignored; runs
// of commas count as one). Each port item contains "COM" or "LPT"; a COM item may be followed
// by a baud rate (9600, 19200, 38400, 57600, 115200), an LPT item by an address "0x" with at
// most 4 hex digits. Unused entries are left empty. 0, or 208 for anything else, for an entry
// longer than 14 characters and for a list without any entry.
int16_t ParsePortList(const char* text, PortEntry* entries);

}  // namespace zel
