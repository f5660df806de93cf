#pragma once
// The result codes that the connection client answers (RP1210A numbering and our vendor
// numbers), as the signed 16-bit values its operations return.

#include <cstdint>

namespace zel::rc {

constexpr int16_t kOk = 0;
constexpr int16_t kTooFewRecords = 1;           // firmware file of fewer than 30 records
constexpr int16_t kInvalidClientId = 129;       // no client index
constexpr int16_t kMemoryAllocation = 133;      // a queue could not be made
constexpr int16_t kProtocolNotFound = 136;      // kind not connectable, or 208 for SIP
constexpr int16_t kMessageTooLong = 141;        // message longer than the read buffer
constexpr int16_t kHardwareNotConnected = 142;  // link down or client closing
constexpr int16_t kNotSupported = 143;          // defined by RP1210A, not supported
constexpr int16_t kInvalidCommand = 144;        // unknown command or wrong parameters
constexpr int16_t kAddressClaimFailed = 146;    // J1939 address not claimed
constexpr int16_t kRawModeMultipleClients = 150;
constexpr int16_t kAddressLost = 153;         // J1939 address conceded since the claim
constexpr int16_t kMultipleClients = 156;     // not allowed with several clients
constexpr int16_t kAddressClaimNeeded = 157;  // J1939 send of >= 15 bytes before a claim
constexpr int16_t kWindowHandleNeeded = 158;  // notification asked without a window
constexpr int16_t kNotifyIdsExhausted = 160;
constexpr int16_t kFilterTableFull = 161;
constexpr int16_t kInvalidBuffer = 200;  // bad filter entry or parameter length
constexpr int16_t kInvalidFilterLength = 210;
constexpr int16_t kBufferTooSmall = 212;
constexpr int16_t kTimedOut = 213;
constexpr int16_t kBootCodeNeedsSerial = 221;
constexpr int16_t kCommandQueueFull = 222;
constexpr int16_t kInvalidCanBitTiming = 223;
constexpr int16_t kCanLinkActive = 224;        // the CAN link already runs another rate
constexpr int16_t kWrongProtocolKind = 227;    // command not for this protocol
constexpr int16_t kAddressReleaseFailed = 228;  // no such J1939 address claimed
constexpr int16_t kWrongDownloadProtocol = 305;
constexpr int16_t kFlashError = 306;      // adapter not in download mode / reported 'V'
constexpr int16_t kDownloadFailed = 307;  // a download request failed or a bad file
constexpr int16_t kFirmwareFileNotFound = 315;
// Codes of the later revisions of the RP1210 API.
constexpr int16_t kCanBaudNonstandard = 454;    // a CAN rate the adapter cannot run
constexpr int16_t kJ1708BaudNonstandard = 456;  // a J1708 rate other than 9600
constexpr int16_t kJ1939BaudNonstandard = 457;  // a J1939 rate other than 250 k

}  // namespace zel::rc
