#pragma once
// The virtual devices that take the place of hardware on Linux: where their sockets live and
// their wire formats. Only the Linux backend has them; on Windows the serial line and the
// parallel driver are real devices, and the directory below is answered as unavailable.
//
// Wire formats. Both devices are UNIX SOCK_SEQPACKET sockets bound by the simulated adapter
// (zelsim) inside the private runtime directory or at a path its user gives; the serial line
// and the parallel driver of the Linux backend connect to them. One packet is one message;
// byte 0 is its kind. Multi-byte fields are little-endian. Each device serves one host at a
// time: a second host is sent kBusy and the connection is closed. Both ends check with
// SO_PEERCRED that the other end runs as the same user.
//
// Virtual null-modem (the serial line):
//   device -> host  'M' u32 modem lines (kModemCts | kModemDsr | kModemRlsd ...); the first
//                   packet after the device accepts a host, and again at every change
//   host -> device  'S' u32 baud rate, u8 RTS (1 on), u8 DTR (1 on): the host's line settings
//   both ways       'D' bytes on the line (at most kMaxLineData per packet)
//   device -> host  'B' the line is in use by another host
// A host that hangs up is a pulled cable: the device sees the host gone, the host sees every
// modem line off. Bytes pass the line only when both ends use the same speed (the device
// garbles them otherwise); the device end decides that, the host end only reports its
// settings.
//   host sets 19200 baud, RTS on, DTR off -> 'S' 00 4B 00 00 01 00
//
// Emulated parallel-port driver (requests from the host, one answer each, in order):
//   host -> device  'W' frame bytes                     -> 'w' u8 ok, u32 bytes written
//   host -> device  'R' u32 capacity                    -> 'r' u8 ok, answer bytes
//   host -> device  'C' u32 code, u32 out capacity, in  -> 'c' u8 ok, u32 bytes returned, out
//   device -> host  'H' on accepting a host, or 'B' when another host has the driver
// The control codes are those of the parallel-port drivers (device ID 0xB5F72000, and the
// Windows 9x set 0x220007 .. 0x22001B).

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::platform {

// The directory in which the virtual devices of the current prefix bind their sockets (the
// prefix's private runtime directory), with a trailing separator; created when missing. ""
// when it is refused or cannot be made, and always on a platform without virtual devices.
std::string VirtualDeviceDirectory();

// Removes `directory` (as VirtualDeviceDirectory() gave it) once nothing of the prefix is
// left in it: no live named object and no other socket. Does nothing where there are no
// virtual devices.
void RemoveVirtualDeviceDirectoryWhenEmpty(const std::string& directory);

}  // namespace zel::platform

namespace zel::platform::vdev {

inline constexpr uint8_t kLineModem = 'M';
inline constexpr uint8_t kLineSettings = 'S';
inline constexpr uint8_t kLineData = 'D';
inline constexpr uint8_t kBusy = 'B';
inline constexpr size_t kMaxLineData = 4096;
inline constexpr size_t kLineModemSize = 5;     // 'M', u32 lines
inline constexpr size_t kLineSettingsSize = 7;  // 'S', u32 baud rate, u8 RTS, u8 DTR
inline constexpr size_t kLineSettingsRts = 5;   // offsets in the settings packet
inline constexpr size_t kLineSettingsDtr = 6;

inline constexpr uint8_t kDriverHello = 'H';
inline constexpr uint8_t kDriverWrite = 'W';
inline constexpr uint8_t kDriverRead = 'R';
inline constexpr uint8_t kDriverControl = 'C';
inline constexpr uint8_t kDriverWriteDone = 'w';
inline constexpr uint8_t kDriverReadDone = 'r';
inline constexpr uint8_t kDriverControlDone = 'c';
// Largest frame, answer or control buffer a driver packet carries.
inline constexpr size_t kMaxDriverData = 4096;
// Room for any packet of either device: kind, fields, data.
inline constexpr size_t kMaxPacket = 16 + kMaxDriverData;

inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace zel::platform::vdev
