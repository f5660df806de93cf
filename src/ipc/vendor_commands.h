#pragma once
// Command numbers that the library queues to the server (a command record's parameter) and
// that the public header does not name: the adapter's own commands for its status, line speed
// and firmware download, and numbers that are accepted and queued without any effect. The
// public header's RP1210_* enumerators name every other command; these constants are the
// only names of the numbers below.

#include <cstdint>

namespace zel::vendor_command {

inline constexpr int16_t kNotSupported = 306;       // defined, answered 143, never queued
inline constexpr int16_t kStatusQuery = 307;        // the adapter's status query
inline constexpr int16_t kAdapterMessage7 = 500;    // adapter message 7
inline constexpr int16_t kAdapterMessage1 = 501;    // adapter message 1
inline constexpr int16_t kEnterDownloadMode = 502;  // the adapter enters firmware download
inline constexpr int16_t kFirmwarePiece = 503;      // one record of an application file
inline constexpr int16_t kLineSpeed = 511;          // the adapter's line-speed message
inline constexpr int16_t kBootCodePiece = 513;      // one record of a boot-code file
inline constexpr int16_t kSecondCanOpen = 515;      // the 11-bit CAN open, queued by a CAN open
// The adapter passes all CAN traffic: queued by the server at the connect of an "ISO15765"
// client, whose engine filters for itself. No row of the command table: clients get 144.
inline constexpr int16_t kIsoTpAdapterPassAll = 516;
inline constexpr int16_t kQueuedOnlyA = 700;        // queued; the server does nothing with it
inline constexpr int16_t kQueuedOnlyB = 701;        // as 700

}  // namespace zel::vendor_command
