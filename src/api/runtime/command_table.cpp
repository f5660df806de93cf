// A command is planned in three stages, in this order: the protocol kind (227 for a kind the
// row does not list), the check of its data, then its step. A row whose answer depends on
// more than these (the order of two checks, a kind-specific answer) lists every kind and does
// the rest in its step.

#include "api/runtime/command_table.h"

#include <cstdio>
#include <cstring>

#include "api/runtime/client_filters.h"
#include "api/runtime/iso15765_commands.h"
#include "api/runtime/later_commands.h"
#include "common/bytes.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/server_request.h"
#include "ipc/vendor_commands.h"
#include "platform/clock.h"
#include "platform/event.h"

namespace zel {

using platform::ScopedLock;

namespace {

constexpr uint16_t kStatisticsLength = 68;
constexpr size_t kVersionTextSize = 160;
constexpr uint16_t kJ1939FilterSize = 7;
constexpr uint16_t kCanFilterSize = 9;
constexpr uint16_t kJ1708FilterSize = 1;
constexpr uint16_t kKind4FilterSize = 2;
constexpr uint16_t kAddressClaimLength = 10;  // address, 8-byte name, how to claim
constexpr uint8_t kLastClaimMode = 2;

// ---- Protocol kinds of a row ---------------------------------------------------------------

constexpr uint8_t KindBit(int32_t kind) { return static_cast<uint8_t>(1u << kind); }
constexpr uint8_t kAnyKind = 0xFF;
constexpr uint8_t kSip = KindBit(kind::kSip);
constexpr uint8_t kJ1708 = KindBit(kind::kJ1708);
constexpr uint8_t kJ1939 = KindBit(kind::kJ1939);
constexpr uint8_t kKind4 = KindBit(kind::kKind4);
constexpr uint8_t kCan = KindBit(kind::kCan);

bool KindAllowed(uint8_t kinds, int32_t kind) {
  if (kinds == kAnyKind) return true;
  return kind >= 0 && kind < 8 && (kinds & KindBit(kind)) != 0;
}

// ---- Data checks ---------------------------------------------------------------------------

enum class DataCheck : uint8_t {
  kNone,
  kBuffer,        // a buffer with at least the first byte, which is read: else 200
  kBufferOf,      // a buffer of at least `size` bytes: else 200
  kLength,        // exactly `size` bytes: else 200
  kCapacity,      // at least `size` bytes for the reply: else 212
  kEntries,       // a positive multiple of `size`: else 210
  kCanEntries,    // kEntries of 9, each entry's identifier type 0 or 1: else 200
  kKind4Entries,  // kEntries of 2, no entry of two zero bytes: else 200
  kAddressClaim,  // 10 bytes, the claim mode 0, 1 or 2: else 144
};

// CAN entries start with their identifier type, 0 (11-bit) or 1 (29-bit).
bool CanEntriesValid(const uint8_t* data, uint16_t length) {
  for (uint16_t i = 0; i < length; i += kCanFilterSize) {
    if (data[i] > 1) return false;
  }
  return true;
}

// Kind-4 entries may not be two zero bytes.
bool Kind4EntriesValid(const uint8_t* data, uint16_t length) {
  for (uint16_t i = 0; i + 1 < length; i += kKind4FilterSize) {
    if (data[i] == 0 && data[i + 1] == 0) return false;
  }
  return true;
}

bool EntriesWhole(uint16_t length, uint16_t entrySize) {
  return length > 0 && length % entrySize == 0;
}

// kOk, or the answer of a failed check.
int16_t CheckData(DataCheck check, uint16_t size, const CommandContext& c) {
  switch (check) {
    case DataCheck::kNone:
      return kOk;
    case DataCheck::kBuffer:
      // The library hands over a scratch buffer of 0 bytes for a null one: the length says.
      return c.data == nullptr || c.length == 0 ? int16_t{ERR_INVALID_BUFFER} : kOk;
    case DataCheck::kBufferOf:
      return c.data == nullptr || c.length < size ? int16_t{ERR_INVALID_BUFFER} : kOk;
    case DataCheck::kLength:
      return c.length != size ? int16_t{ERR_INVALID_BUFFER} : kOk;
    case DataCheck::kCapacity:
      return c.length < size ? int16_t{ERR_COMMAND_BUFFER_TOO_SMALL} : kOk;
    case DataCheck::kEntries:
      return EntriesWhole(c.length, size) ? kOk : int16_t{ERR_INVALID_FILTER_LENGTH};
    case DataCheck::kCanEntries:
      if (!EntriesWhole(c.length, kCanFilterSize)) return ERR_INVALID_FILTER_LENGTH;
      return CanEntriesValid(c.data, c.length) ? kOk : int16_t{ERR_INVALID_BUFFER};
    case DataCheck::kKind4Entries:
      if (!EntriesWhole(c.length, kKind4FilterSize)) return ERR_INVALID_FILTER_LENGTH;
      return Kind4EntriesValid(c.data, c.length) ? kOk : int16_t{ERR_INVALID_BUFFER};
    case DataCheck::kAddressClaim:
      return c.length != kAddressClaimLength || c.data[kAddressClaimLength - 1] > kLastClaimMode
                 ? int16_t{ERR_INVALID_COMMAND}
                 : kOk;
  }
  return kOk;
}

// ---- Plans ---------------------------------------------------------------------------------

CommandPlan Answer(int16_t value) {
  CommandPlan plan;
  plan.answer = value;
  return plan;
}

CommandPlan Queued(const CommandContext& c, CommandWait wait, uint8_t waitFlag) {
  CommandPlan plan;
  plan.queue = true;
  plan.wait = wait;
  plan.waitFlag = waitFlag;
  plan.length = c.length;
  return plan;
}

// Queued; the caller waits for the server's completion.
CommandPlan Done(const CommandContext& c, uint8_t waitFlag) {
  return Queued(c, CommandWait::kDone, waitFlag);
}

// Queued; the caller does not wait.
CommandPlan NoWait(const CommandContext& c, uint8_t waitFlag) {
  return Queued(c, CommandWait::kNone, waitFlag);
}

// Queued; the caller waits for the adapter's reply and gets `count` bytes of `from`.
CommandPlan Reply(const CommandContext& c, const void* from, uint16_t count) {
  CommandPlan plan = Queued(c, CommandWait::kReply, 0);
  plan.copyFrom = from;
  plan.copyLength = count;
  return plan;
}

// ---- Steps of the filter commands ------------------------------------------------------------

// An 11-bit CAN entry {type 0, mask[4], header[4]} compares the identifier with the first two
// bytes of mask and header (01 23 for 0x123). Clients of the later API revisions write it
// right-aligned in the four bytes instead (00 00 01 23), which compared this way would pass
// everything. Such an entry is moved into the first two bytes. It is recognised by mask and
// header starting with two zero bytes while the mask's last two bytes hold a nonzero 11-bit
// mask (1..07FF): an entry whose first two mask bytes are zero passes everything in the first
// layout, so an entry that the right-aligned reading turns into a real filter is one that no
// first-layout client writes with those last two bytes. All zeros, and a mask such as
// 00 00 FF FF, still pass everything.
void AlignCanEntries(uint8_t* data, uint16_t length) {
  for (uint16_t i = 0; i < length; i += kCanFilterSize) {
    uint8_t* e = data + i;
    uint8_t* mask = e + 1;
    uint8_t* header = e + 5;
    const uint16_t lowMask = static_cast<uint16_t>(mask[2] << 8 | mask[3]);
    if (e[0] != 0 || mask[0] != 0 || mask[1] != 0 || header[0] != 0 || header[1] != 0) continue;
    if (lowMask == 0 || lowMask > 0x07FF) continue;
    mask[0] = mask[2];
    mask[1] = mask[3];
    header[0] = header[2];
    header[1] = header[3];
    mask[2] = mask[3] = header[2] = header[3] = 0;
  }
}

// Adds or removes filter entries; queues exactly the entries that changed the table.
CommandPlan ChangeFilters(CommandContext& c, bool add, uint16_t entrySize) {
  uint16_t changed = c.length;
  const uint16_t result = add ? c.filters.AddFilters(c.data, &changed, entrySize)
                              : c.filters.RemoveFilters(c.data, &changed, entrySize);
  if (result != kOk) return Answer(static_cast<int16_t>(result));
  if (changed == 0) return Answer(kOk);
  CommandPlan plan = Done(c, c.wait);
  plan.length = changed;
  return plan;
}

CommandPlan AddJ1939Filters(CommandContext& c) { return ChangeFilters(c, true, kJ1939FilterSize); }
CommandPlan RemoveJ1939Filters(CommandContext& c) {
  return ChangeFilters(c, false, kJ1939FilterSize);
}
CommandPlan AddJ1708Filters(CommandContext& c) { return ChangeFilters(c, true, kJ1708FilterSize); }
CommandPlan RemoveJ1708Filters(CommandContext& c) {
  return ChangeFilters(c, false, kJ1708FilterSize);
}
CommandPlan AddKind4Filters(CommandContext& c) { return ChangeFilters(c, true, kKind4FilterSize); }
CommandPlan RemoveKind4Filters(CommandContext& c) {
  return ChangeFilters(c, false, kKind4FilterSize);
}
CommandPlan AddCanFilters(CommandContext& c) {
  AlignCanEntries(c.data, c.length);
  return ChangeFilters(c, true, kCanFilterSize);
}
CommandPlan RemoveCanFilters(CommandContext& c) {
  AlignCanEntries(c.data, c.length);
  return ChangeFilters(c, false, kCanFilterSize);
}

CommandPlan AllFiltersPass(CommandContext& c) {
  c.filters.SetAllFiltersPass();
  return Done(c, c.wait);
}

CommandPlan AllFiltersDiscard(CommandContext& c) {
  c.filters.SetAllFiltersDiscard();
  return Done(c, c.wait);
}

// ---- Steps of the mode commands --------------------------------------------------------------

// A first byte of 0 asks for raw mode.
CommandPlan J1708Mode(CommandContext& c) {
  return Answer(static_cast<int16_t>(c.filters.SetJ1708Mode(c.data[0] == 0 ? 1 : 0)));
}

CommandPlan Echo(CommandContext& c) {
  return Answer(static_cast<int16_t>(c.filters.SetEcho(c.data[0])));
}

CommandPlan MessageReceive(CommandContext& c) {
  c.filters.SetMessageReceive(c.data[0]);
  return Done(c, c.wait);
}

// Byte 0 x byte 1 milliseconds; a product of 0 means no time-out.
CommandPlan RequestTimeout(CommandContext& c) {
  const uint32_t product = static_cast<uint32_t>(c.data[0] * c.data[1]);
  c.requestTimeout = product == 0 ? platform::kInfinite : product;
  return Answer(kOk);
}

// ---- Steps of the J1939 address commands -----------------------------------------------------

CommandPlan ClaimAddress(CommandContext& c) {
  const uint8_t mode = c.data[kAddressClaimLength - 1];
  ScopedLock lock(c.conxnMutex);
  if (c.slot.addressClaimed == 1 && c.slot.addressLost == 0) {
    return Answer(ERR_ADDRESS_CLAIM_FAILED);
  }
  if (c.slot.windowHandle == 0 && mode == 1) return Answer(ERR_WINDOW_HANDLE_REQUIRED);
  c.slot.j1939Address = c.data[0];
  c.slot.addressClaimed = 1;
  c.slot.addressLost = 0;
  CommandPlan plan = mode == 0 ? Done(c, 1) : NoWait(c, 0);
  plan.addressCheck = true;
  return plan;
}

CommandPlan ReleaseAddress(CommandContext& c) {
  ScopedLock lock(c.conxnMutex);
  if (c.slot.addressClaimed != 1 || c.slot.addressLost != 0) {
    return Answer(ERR_COMMAND_QUEUE_FULL);
  }
  c.slot.addressClaimed = 0;
  c.slot.addressLost = 0;
  return NoWait(c, 0);
}

CommandPlan SetAddress(CommandContext& c) {
  ScopedLock lock(c.conxnMutex);
  c.slot.j1939Address = c.data[0];
  return Reply(c, nullptr, 0);
}

// The first data byte is set to 0; a length other than 1 answers 144 and is queued all the
// same, without waiting.
CommandPlan J1939Packetizing(CommandContext& c) {
  if (c.data != nullptr && c.length >= 1) c.data[0] = 0;
  if (c.length != 1) {
    CommandPlan plan = NoWait(c, 0);
    plan.answer = ERR_INVALID_COMMAND;
    return plan;
  }
  return Done(c, c.wait);
}

// ---- Steps of the adapter commands -----------------------------------------------------------

CommandPlan Reset(CommandContext& c) {
  return Answer(c.block.hardwareStatus[1] > 1 ? int16_t{ERR_MULTIPLE_CLIENTS_CONNECTED} : kOk);
}

CommandPlan NotSupported(CommandContext& /*c*/) { return Answer(ERR_COMMAND_NOT_SUPPORTED); }

CommandPlan QueueOnly(CommandContext& c) { return NoWait(c, 0); }

CommandPlan Statistics(CommandContext& c) {
  QueueStats in{};
  QueueStats out{};
  if (c.inputQueue != nullptr) c.inputQueue->CopyOwnStats(&in);
  if (c.outputQueue != nullptr) c.outputQueue->CopyOwnStats(&out);
  // Message bytes only: without the 4-byte time stamps and the echo bytes.
  const uint32_t perRecord = kTimeStampSize + (c.slot.echoTransmitted ? 1 : 0);
  const uint64_t overhead = static_cast<uint64_t>(in.recordsPut) * perRecord;
  in.bytesPut = in.bytesPut > overhead ? static_cast<uint32_t>(in.bytesPut - overhead) : 0;
  auto put = [](uint8_t* to, const QueueStats& s) {
    const uint32_t words[8] = {s.reserved,    s.recordsQueued,   s.recordsQueuedPeak,
                               s.bytesQueued, s.bytesQueuedPeak, s.putsRefused,
                               s.recordsPut,  s.bytesPut};
    for (int i = 0; i < 8; ++i) PutU32(to + 4 * i, words[i]);
  };
  put(c.data, in);
  put(c.data + 32, out);
  PutU32(c.data + 64, platform::TickCount() - c.statsBaseTime);
  return Answer(kOk);
}

// Empties "ZEL_OutBuf" for every client and this client's input queue.
CommandPlan ResetStatistics(CommandContext& c) {
  if (c.outputQueue != nullptr) c.outputQueue->ResetOwnStats();
  if (c.inputQueue != nullptr) c.inputQueue->ResetOwnStats();
  c.statsBaseTime = platform::TickCount();
  return Answer(kOk);
}

// Copied from what the adapter told last, before the command is queued.
CommandPlan ProtocolInformation(CommandContext& c) {
  const int32_t kind = c.slot.protocolKind;
  ConnectionBlock& b = c.block;
  if (c.data != nullptr) {
    if (kind == kind::kSip) c.data[0] = b.busStatus;
    if (kind == kind::kJ1708) std::memcpy(c.data, b.j1708Info, sizeof b.j1708Info);
    if (kind == kind::kJ1939) std::memcpy(c.data, b.j1939Info, sizeof b.j1939Info);
    if (kind == kind::kKind4) std::memcpy(c.data, b.kind4Info, sizeof b.kind4Info);
    if (kind == kind::kCan) std::memcpy(c.data, b.canInfo, sizeof b.canInfo);
  }
  return NoWait(c, 0);
}

CommandPlan ClearProtocolInformation(CommandContext& c) {
  const int32_t kind = c.slot.protocolKind;
  ConnectionBlock& b = c.block;
  if (kind == kind::kSip) return Answer(ERR_INVALID_PROTOCOL);
  if (kind == kind::kJ1708) std::memset(b.j1708Info, 0, sizeof b.j1708Info);
  if (kind == kind::kJ1939) std::memset(b.j1939Info, 0, sizeof b.j1939Info);
  if (kind == kind::kKind4) std::memset(b.kind4Info, 0, sizeof b.kind4Info);
  if (kind == kind::kCan) std::memset(b.canInfo, 0, sizeof b.canInfo);
  return NoWait(c, 0);
}

CommandPlan AdapterStatus(CommandContext& c) {
  return Reply(c, c.block.adapterStatus, sizeof c.block.adapterStatus);
}

CommandPlan BusStatus(CommandContext& c) { return Reply(c, &c.block.busStatus, 1); }

CommandPlan SerialNumber(CommandContext& c) {
  return Reply(c, c.block.command250Reply, sizeof c.block.command250Reply);
}

CommandPlan DateSerialNumber(CommandContext& c) {
  return Reply(c, c.block.command251Reply, sizeof c.block.command251Reply);
}

CommandPlan Command512(CommandContext& c) {
  return Reply(c, c.block.command512Reply, sizeof c.block.command512Reply);
}

CommandPlan VersionText(CommandContext& c) {
  CommandPlan plan = Reply(c, nullptr, 0);
  plan.versionText = true;
  return plan;
}

CommandPlan CanBitTiming(CommandContext& c) {
  std::memset(c.block.canBitTiming, 0, sizeof c.block.canBitTiming);
  return Reply(c, c.block.canBitTiming, sizeof c.block.canBitTiming);
}

CommandPlan J1708Baud(CommandContext& c) {
  if (c.block.hardwareStatus[1] > 1) return Answer(ERR_MULTIPLE_CLIENTS_CONNECTED);
  if (c.length != 2) return Answer(ERR_INVALID_BUFFER);
  return Done(c, c.wait);
}

// ---- Steps of the firmware-download commands --------------------------------------------------

CommandPlan EnterDownloadMode(CommandContext& c) {
  c.requestTimeout = platform::kInfinite;
  return Done(c, c.wait);
}

// Without waiting, the slot's status (a refusal of an earlier piece) is the answer.
CommandPlan FirmwarePiece(CommandContext& c) {
  c.requestTimeout = platform::kInfinite;
  if (c.wait == 1) return Done(c, c.wait);
  CommandPlan plan = NoWait(c, 0);
  plan.readStatusNow = true;
  return plan;
}

// True when the block's port name (20 bytes, terminator not trusted) contains `text`.
bool PortNameContains(const ConnectionBlock& block, const char* text) {
  char name[sizeof block.portName + 1] = {};
  std::memcpy(name, block.portName, sizeof block.portName);
  return std::strstr(name, text) != nullptr;
}

// Boot code goes over a serial port only.
CommandPlan BootCodePiece(CommandContext& c) {
  if (!PortNameContains(c.block, "COM")) return Answer(ERR_BOOT_CODE_NEEDS_SERIAL);
  return NoWait(c, c.wait);
}

// ---- The table ---------------------------------------------------------------------------------

struct CommandRow {
  int16_t number;
  uint8_t kinds;  // KindBit of each protocol kind that may use it, or kAnyKind
  DataCheck check;
  uint16_t checkSize;  // the size the check compares with
  CommandPlan (*step)(CommandContext&);
};

using DC = DataCheck;
namespace vc = vendor_command;

constexpr CommandRow kRows[] = {
    {RP1210_Reset_Device, kAnyKind, DC::kNone, 0, Reset},
    {RP1210_Set_All_Filters_States_to_Pass, kAnyKind, DC::kNone, 0, AllFiltersPass},
    {RP1210_Set_Message_Filtering_For_J1939, kJ1939, DC::kEntries, kJ1939FilterSize,
     AddJ1939Filters},
    {RP1210_Set_Message_Filtering_For_CAN, kCan, DC::kCanEntries, 0, AddCanFilters},
    {RP1210_Set_Message_Filtering_For_J1708, kJ1708, DC::kEntries, kJ1708FilterSize,
     AddJ1708Filters},
    {RP1210_Generic_Driver_Command, kAnyKind, DC::kNone, 0, NotSupported},
    {RP1210_Set_J1708_Mode, kJ1708 | kKind4, DC::kBuffer, 0, J1708Mode},
    {RP1210_Echo_Transmitted_Messages, kAnyKind, DC::kBuffer, 0, Echo},
    {RP1210_Set_All_Filters_States_to_Discard, kAnyKind, DC::kNone, 0, AllFiltersDiscard},
    {RP1210_Set_Message_Receive, kAnyKind, DC::kBuffer, 0, MessageReceive},
    {RP1210_Protect_J1939_Address, kJ1939, DC::kAddressClaim, 0, ClaimAddress},
    {RP1210_Remove_J1708_Filter, kJ1708, DC::kEntries, kJ1708FilterSize, RemoveJ1708Filters},
    {RP1210_Remove_J1939_Filter, kJ1939, DC::kEntries, kJ1939FilterSize, RemoveJ1939Filters},
    {RP1210_Remove_Kind4_Filter, kKind4, DC::kKind4Entries, 0, RemoveKind4Filters},
    {RP1210_Remove_CAN_Filter, kCan, DC::kCanEntries, 0, RemoveCanFilters},
    {RP1210_Get_Statistics, kAnyKind, DC::kCapacity, kStatisticsLength, Statistics},
    {RP1210_Reset_Statistics, kAnyKind, DC::kNone, 0, ResetStatistics},
    {RP1210_Get_Protocol_Information, kAnyKind, DC::kNone, 0, ProtocolInformation},
    // SIP answers 136 here, not 227.
    {RP1210_Clear_Protocol_Information, kAnyKind, DC::kNone, 0, ClearProtocolInformation},
    {RP1210_Get_Adapter_Status, kAnyKind, DC::kNone, 0, AdapterStatus},
    {RP1210_Get_Bus_Status, kAnyKind, DC::kNone, 0, BusStatus},
    {RP1210_Set_Kind4_Filter, kKind4, DC::kKind4Entries, 0, AddKind4Filters},
    {RP1210_Set_J1939_Packetizing, kJ1939, DC::kNone, 0, J1939Packetizing},
    {RP1210_Set_Request_Timeout, kAnyKind, DC::kLength, 2, RequestTimeout},
    {RP1210_Get_Serial_Number, kAnyKind, DC::kCapacity, 4, SerialNumber},
    {RP1210_Get_Date_Serial_Number, kAnyKind, DC::kCapacity, 10, DateSerialNumber},
    {RP1210_Get_Version_Text, kAnyKind, DC::kNone, 0, VersionText},
    {RP1210_Release_J1939_Address, kJ1939, DC::kNone, 0, ReleaseAddress},
    {RP1210_Set_J1939_Address, kJ1939, DC::kBuffer, 0, SetAddress},
    // The client count is tested before the length.
    {RP1210_Set_J1708_Baud, kJ1708, DC::kNone, 0, J1708Baud},
    {vc::kNotSupported, kAnyKind, DC::kNone, 0, NotSupported},
    {vc::kStatusQuery, kSip, DC::kNone, 0, QueueOnly},
    {vc::kAdapterMessage7, kSip, DC::kNone, 0, QueueOnly},
    {vc::kAdapterMessage1, kSip, DC::kNone, 0, QueueOnly},
    {vc::kEnterDownloadMode, kSip, DC::kNone, 0, EnterDownloadMode},
    {vc::kFirmwarePiece, kSip, DC::kNone, 0, FirmwarePiece},
    {vc::kLineSpeed, kSip, DC::kNone, 0, QueueOnly},
    {RP1210_Get_Command_512, kSip, DC::kCapacity, 16, Command512},
    {vc::kBootCodePiece, kSip, DC::kNone, 0, BootCodePiece},
    {RP1210_Get_CAN_Bit_Timing, kCan, DC::kCapacity, 2, CanBitTiming},
    {vc::kQueuedOnlyA, kAnyKind, DC::kNone, 0, QueueOnly},
    {vc::kQueuedOnlyB, kAnyKind, DC::kNone, 0, QueueOnly},

    // The later API revisions' numbers that map onto what the adapter does.
    {RP1210_Set_J1708_Filter_Type, kJ1708, DC::kBufferOf, 1, later_commands::FilterType},
    {RP1210_Set_J1939_Filter_Type, kJ1939, DC::kBufferOf, 1, later_commands::FilterType},
    {RP1210_Set_CAN_Filter_Type, kCan, DC::kBufferOf, 1, later_commands::FilterType},
    {RP1210_Set_Max_Error_Msg_Size, kAnyKind, DC::kNone, 0, later_commands::MaxErrorTextSize},
    {RP1210_Release_Claimed_J1939_Address, kJ1939, DC::kBufferOf, 1,
     later_commands::ReleaseClaimedAddress},
    {RP1210_Set_J1939_Baud, kJ1939, DC::kBufferOf, 2, later_commands::J1939Baud},
    {RP1210_Flush_Tx_Rx_Buffers, kAnyKind, DC::kNone, 0, later_commands::Flush},
    // The buffer is checked before the kind (227 for SIP and kind 4).
    {RP1210_Get_Protocol_Connection_Speed, kAnyKind, DC::kBufferOf, 2,
     later_commands::ConnectionSpeed},
    {RP1210_Set_CAN_Baud, kCan, DC::kBufferOf, 2, later_commands::CanBaud},

    // The later API revisions' numbers for what this adapter does not have (143): J1850
    // filters, broadcast lists, J1939 inter-packet time, refusing further connections, the
    // ISO 9141 / KWP2000 mode, the wireless state. The ISO 15765 numbers (9, 32-35, 38)
    // answer 143 here to clients of the other protocols; an "ISO15765" client's are planned
    // before the table (iso15765_commands.h).
    {8, kAnyKind, DC::kNone, 0, NotSupported},
    {9, kAnyKind, DC::kNone, 0, NotSupported},
    {20, kAnyKind, DC::kNone, 0, NotSupported},
    {21, kAnyKind, DC::kNone, 0, NotSupported},
    {22, kAnyKind, DC::kNone, 0, NotSupported},
    {23, kAnyKind, DC::kNone, 0, NotSupported},
    {27, kAnyKind, DC::kNone, 0, NotSupported},
    {29, kAnyKind, DC::kNone, 0, NotSupported},
    {30, kAnyKind, DC::kNone, 0, NotSupported},
    {32, kAnyKind, DC::kNone, 0, NotSupported},
    {33, kAnyKind, DC::kNone, 0, NotSupported},
    {34, kAnyKind, DC::kNone, 0, NotSupported},
    {35, kAnyKind, DC::kNone, 0, NotSupported},
    {38, kAnyKind, DC::kNone, 0, NotSupported},
    {41, kAnyKind, DC::kNone, 0, NotSupported},
    {42, kAnyKind, DC::kNone, 0, NotSupported},
    {46, kAnyKind, DC::kNone, 0, NotSupported},
    {48, kAnyKind, DC::kNone, 0, NotSupported},
};

constexpr bool NumbersUnique() {
  for (const CommandRow& a : kRows) {
    int seen = 0;
    for (const CommandRow& b : kRows) seen += a.number == b.number ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(NumbersUnique(), "a command number has two rows");

const CommandRow* FindRow(int16_t number) {
  for (const CommandRow& row : kRows) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

void CopyVersionText(const ConnectionBlock& block, uint8_t* data) {
  const uint8_t* v = block.adapterStatus;
  char text[kVersionTextSize];
  const int n = std::snprintf(text, sizeof text,
                              "Boot Firmware Version #       : %i.%i\r\n"
                              "Application Firmware Version #: %i.%i\r\n"
                              "Hardware Version #            : %i.%i",
                              v[1], v[2], v[3], v[4], v[5], v[6]);
  if (n > 0) std::memcpy(data, text, static_cast<size_t>(n) + 1);
}

}  // namespace

CommandPlan CommandTable::Plan(CommandContext& context) {
  // ISO15765 hook: an "ISO15765" client's own commands go to the server's ISO-TP engine.
  if (IsIso15765Client(context.slot)) {
    CommandPlan plan;
    if (iso15765_commands::Plan(context, plan)) return plan;
  }
  const CommandRow* row = FindRow(context.number);
  if (row == nullptr) return Answer(ERR_INVALID_COMMAND);
  if (!KindAllowed(row->kinds, context.slot.protocolKind)) {
    return Answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
  }
  const int16_t refusal = CheckData(row->check, row->checkSize, context);
  if (refusal != kOk) return Answer(refusal);
  return row->step(context);
}

int16_t CommandTable::Finish(const CommandPlan& plan, const ConnectionBlock& block, uint8_t* data,
                             int16_t answer) {
  if (answer != kOk) return answer;
  if (plan.fromTiming != CommandPlan::FromTiming::kNo) {
    return later_commands::FinishFromTiming(plan, block, data);
  }
  if (data == nullptr) return answer;
  if (plan.versionText) {
    CopyVersionText(block, data);
  } else if (plan.copyFrom != nullptr) {
    std::memcpy(data, plan.copyFrom, plan.copyLength);
  }
  return answer;
}

}  // namespace zel
