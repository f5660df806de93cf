#pragma once
// The system's 16-bit result codes: 0 is success, errors are 128 and above (the RP1210A
// numbering extended by our own numbers). A simple list; add codes as they come into use.

#include <cstdint>

namespace zel {

constexpr uint16_t kOk = 0;
constexpr uint16_t kErrInvalidClientId = 129;           // the client ID is not valid
constexpr uint16_t kErrMaxConnections = 131;            // no free client index
constexpr uint16_t kErrMemoryAllocation = 133;          // a queue or object could not be made
constexpr uint16_t kErrProtocolNotFound = 136;          // protocol unknown or not connectable
constexpr uint16_t kErrTransmitQueueFull = 137;         // a send could not be queued
constexpr uint16_t kErrMessageTooLong = 141;            // message longer than the buffer or limit
constexpr uint16_t kErrHardwareNotConnected = 142;      // link down or client closing
constexpr uint16_t kErrRawModeClientExists = 149;       // only one raw-mode J1708 client
constexpr uint16_t kErrRawModeMultipleClients = 150;    // raw mode with several clients
constexpr uint16_t kErrNotificationIdsExhausted = 160;  // all transmit-notification ids out
constexpr uint16_t kErrCommandTimedOut = 213;           // a request's wait timed out
constexpr uint16_t kErrCommandQueueFull = 222;          // a request could not be queued
constexpr uint16_t kErrInvalidCanBitTiming = 223;       // CAN bit-timing bytes out of range
constexpr uint16_t kErrJ1939PacketizingMismatch = 232;  // J1939 clients mix packetizing
constexpr uint16_t kErrProtocolIncompatible = 441;      // protocol clashes with a connected one

}  // namespace zel
