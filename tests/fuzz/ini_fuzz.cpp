// libFuzzer target for the INI reader and the connect's configuration checks: the input is
// the whole of "VRXRP32.INI" in a private prefix, read by the private-profile reader (values,
// key listings into buffers of every size) and by LoadConnectConfig for each protocol name.
//
// Input: byte 0 chooses the buffer size of the direct lookups (1 to 256); the rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "api/surface/ini_config.h"
#include "fuzz_prefix.h"
#include "platform/ini.h"

namespace {

using namespace zel;

// Every written byte must lie inside the buffer (an exact-size heap block) and the answer must
// end in a NUL where it says. (A file may hold NUL bytes: a value may then hold them too.)
void Lookup(const char* section, const char* key, uint32_t size, const char* file) {
  auto buffer = std::make_unique<char[]>(size);
  const uint32_t n = platform::ReadProfileString(section, key, "dflt ", buffer.get(), size, file);
  if (n >= size || buffer[n] != '\0') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::FuzzPrefix::Get().File(kIniFileName);
  if (size < 1) return 0;
  const uint32_t bufferSize = data[0] + 1u;
  if (!fuzz::WriteWholeFile(path, data + 1, size - 1)) return 0;

  Lookup("VendorInformation", "Name", bufferSize, path.c_str());
  Lookup("vendorinformation ", " protocols", bufferSize, path.c_str());
  Lookup("VendorInformation", nullptr, bufferSize, path.c_str());
  Lookup("ProtocolInformation1", nullptr, bufferSize, path.c_str());
  Lookup("DeviceInformation1", "DeviceParams", bufferSize, path.c_str());

  for (const char* protocol : {"J1939", "J1708", "CAN", "SIP"}) {
    uint8_t timing[2] = {};
    ConnectConfig config;
    const int16_t result = LoadConnectConfig(protocol, 1, timing, config);
    if (result == 0) {
      for (const PortEntry& port : config.ports) {
        if (std::memchr(port, '\0', sizeof port) == nullptr) __builtin_trap();
      }
    }
  }
  return 0;
}
