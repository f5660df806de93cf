#pragma once
// The type byte that begins every record the adapter sends (a received frame holds one record,
// or a batch of them), and the SIP message codes the server sends, which begin a SIP frame
// body the same way. Each number has its one name here; the frame layer, the message
// catalogue and the controller use these names.

#include <cstdint>

namespace zel {

// Records the adapter sends.
inline constexpr uint8_t kRecordAdapterStatus = 0x03;   // 7 bytes: the adapter's status
inline constexpr uint8_t kRecordAck = 0x06;             // acknowledgement (06 2A aa: claim refused)
inline constexpr uint8_t kRecordLinkStatus = 0x0B;      // link state: 0 lost, 1 up, 2 present
inline constexpr uint8_t kRecordBatch = 0x0D;           // several records in one frame
inline constexpr uint8_t kRecordNegative = 0x0E;        // negative answer, or a frame not usable
inline constexpr uint8_t kRecordDownloadStatus = 0x10;  // firmware download state
inline constexpr uint8_t kRecordBusStatus = 0x12;       // 1 byte: bus status
inline constexpr uint8_t kRecordCommand512Reply = 0x14;   // answer to SIP message 0x13
inline constexpr uint8_t kRecordTransmitDone = 0x15;      // a vehicle message was transmitted
inline constexpr uint8_t kRecordSerialNumber = 0x19;      // 4 bytes
inline constexpr uint8_t kRecordDateSerialNumber = 0x1B;  // 10 bytes
inline constexpr uint8_t kRecordJ1939Message = 0x20;
inline constexpr uint8_t kRecordJ1939Info = 0x25;      // 32-byte information area
inline constexpr uint8_t kRecordAddressReport = 0x2C;  // J1939 address lost, or the reply
inline constexpr uint8_t kRecordJ1708Message = 0x30;
inline constexpr uint8_t kRecordJ1708Info = 0x35;
inline constexpr uint8_t kRecordKind4Message = 0x40;
inline constexpr uint8_t kRecordKind4Info = 0x45;
inline constexpr uint8_t kRecordCanExtendedMessage = 0x60;  // 29-bit identifier, LSB first
inline constexpr uint8_t kRecordCanStandardMessage = 0x61;  // 11-bit identifier, LSB first
inline constexpr uint8_t kRecordCanInfo = 0x66;
inline constexpr uint8_t kRecordCanBitTiming = 0x6A;  // 2 bytes

// Messages the server sends: the message code is the first byte of the frame body (for the
// other link kinds the encoder looks at its low byte).
// SIP (link kind 1).
inline constexpr uint8_t kSipMessage1 = 0x01;           // forwarded as the library asks
inline constexpr uint8_t kSipAdapterQuery = 0x02;       // answered by kRecordAdapterStatus
inline constexpr uint8_t kSipFirmwareRecord = 0x04;     // one firmware record, acknowledged by 06
inline constexpr uint8_t kSipStatusQuery = 0x05;        // also ends reply mode, never sent then
inline constexpr uint8_t kSipMessage7 = 0x07;           // forwarded as the library asks
inline constexpr uint8_t kSipLineSpeed = 0x09;          // one speed-code byte
inline constexpr uint8_t kSipDownloadMode = 0x0F;       // answered by kRecordDownloadStatus
inline constexpr uint8_t kSipBusStatusQuery = 0x11;     // answered by kRecordBusStatus
inline constexpr uint8_t kSipCommand512Query = 0x13;    // answered by kRecordCommand512Reply
inline constexpr uint8_t kSipBootCodeRecord = 0x17;     // one boot-code record
inline constexpr uint8_t kSipSerialNumberQuery = 0x18;  // answered by kRecordSerialNumber
inline constexpr uint8_t kSipDateSerialQuery = 0x1A;    // answered by kRecordDateSerialNumber
// Message codes (low byte) of every protocol link kind.
inline constexpr uint8_t kMsgOpen = 0x08;
inline constexpr uint8_t kMsgClose = 0x90;
inline constexpr uint8_t kMsgFilterPassAll = 0x80;
inline constexpr uint8_t kMsgFilterDiscardAll = 0x81;
inline constexpr uint8_t kMsgFilterAdd = 0x82;
inline constexpr uint8_t kMsgFilterSet = 0x83;
// Message codes of one protocol link kind.
inline constexpr uint8_t kMsgJ1939Transmit = 0x20;
inline constexpr uint8_t kMsgJ1939InfoRead = 0x24;
inline constexpr uint8_t kMsgJ1939InfoClear = 0x26;
inline constexpr uint8_t kMsgPacketizing = 0x28;   // J1939 packetizing on or off
inline constexpr uint8_t kMsgClaimAddress = 0x2A;  // J1939 protect-address
inline constexpr uint8_t kMsgReleaseAddress = 0x2B;
inline constexpr uint8_t kMsgSetAddress = 0x2D;  // answered by kRecordAddressReport
inline constexpr uint8_t kMsgJ1708Transmit = 0x30;
inline constexpr uint8_t kMsgJ1708InfoRead = 0x34;
inline constexpr uint8_t kMsgJ1708InfoClear = 0x36;
inline constexpr uint8_t kMsgJ1708Baud = 0x38;
inline constexpr uint8_t kMsgKind4Transmit = 0x40;
inline constexpr uint8_t kMsgKind4InfoRead = 0x44;
inline constexpr uint8_t kMsgKind4InfoClear = 0x46;
inline constexpr uint8_t kMsgCanExtendedTransmit = 0x60;
inline constexpr uint8_t kMsgCanStandardTransmit = 0x61;
inline constexpr uint8_t kMsgCanInfoRead = 0x65;
inline constexpr uint8_t kMsgCanInfoClear = 0x67;
inline constexpr uint8_t kMsgCanBitTimingQuery = 0x6B;  // answered by kRecordCanBitTiming

}  // namespace zel
