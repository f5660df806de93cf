#pragma once
// What an error of the library concerns, in words a user can act on: the library answers a
// bare code (202: INI file not found), zelctl adds which file, section, key, port or
// protocol it is about, and why.

#include <cstdint>
#include <string>

namespace zel::ctl {

// The INI file the library reads: <prefix>/VRXRP32.INI ($ZEL_PREFIX, else ~/.zel).
std::string IniPath();

// The context of a connect error of `protocol` on `device`, for the codes that need one
// (202, 204, 205, 206, 134, 136, 230, 231, 441, 453, 482); empty for any other code.
std::string ConnectErrorContext(int code, const std::string& protocol, int device);

// Why the Intel HEX file cannot be downloaded, checked as the library checks it before it
// enters download mode: "app.hex line 12: record checksum is 3D, the record needs 3C", or the
// 30-record minimum. Empty when the file is fine.
std::string CheckFirmwareFile(const std::string& path);

}  // namespace zel::ctl
