// Each later command is mapped onto what the adapter and the server already do; nothing here
// is sent to the adapter under a number of its own.

#include "api/runtime/later_commands.h"

#include <cstdio>
#include <cstring>

#include "api/runtime/connection_speed.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"

namespace zel::later_commands {

using platform::ScopedLock;

namespace {

// Connection-speed texts: the rate as written after "Baud=" of a protocol string.
constexpr uint16_t kSpeedTextSize = 17;
// The CAN bit-timing request takes two bytes of data.
constexpr uint16_t kBitTimingLength = 2;

// "9600" for 9600 bit/s, "250" for 250 kbit/s, "33333" for a rate that is no whole kbit/s.
void FormatSpeed(uint32_t bitsPerSecond, char* text, size_t size) {
  if (bitsPerSecond >= 100000 && bitsPerSecond % 1000 == 0) {
    std::snprintf(text, size, "%u", static_cast<unsigned>(bitsPerSecond / 1000));
  } else {
    std::snprintf(text, size, "%u", static_cast<unsigned>(bitsPerSecond));
  }
}

CommandPlan Answer(int16_t value) {
  CommandPlan plan;
  plan.answer = value;
  return plan;
}

// Asks the adapter for its CAN bit timing (as RP1210_Get_CAN_Bit_Timing does) and finishes
// the command from it once the reply is in the block.
CommandPlan FromTiming(CommandContext& c, CommandPlan::FromTiming what, uint32_t rate) {
  std::memset(c.block.canBitTiming, 0, sizeof c.block.canBitTiming);
  CommandPlan plan;
  plan.queue = true;
  plan.wait = CommandWait::kReply;
  plan.waitFlag = 0;
  plan.queueCode = RP1210_Get_CAN_Bit_Timing;
  plan.length = kBitTimingLength;
  plan.fromTiming = what;
  plan.wantedRate = rate;
  plan.copyLength = c.length;  // the caller's buffer, for the speed text
  return plan;
}

}  // namespace

CommandPlan FilterType(CommandContext& c) {
  return Answer(c.data[0] == 0 ? kOk : int16_t{ERR_COMMAND_NOT_SUPPORTED});
}

CommandPlan MaxErrorTextSize(CommandContext& /*c*/) { return Answer(kOk); }

CommandPlan ReleaseClaimedAddress(CommandContext& c) {
  ScopedLock lock(c.conxnMutex);
  if (c.slot.addressClaimed != 1 || c.slot.addressLost != 0 || c.slot.j1939Address != c.data[0]) {
    return Answer(ERR_ADDRESS_REMOVE_FAILED);
  }
  c.slot.addressClaimed = 0;
  c.slot.addressLost = 0;
  CommandPlan plan;
  plan.queue = true;
  plan.wait = CommandWait::kNone;
  plan.waitFlag = 0;
  plan.queueCode = RP1210_Release_J1939_Address;
  plan.length = 1;
  plan.answer = kOk;
  return plan;
}

CommandPlan J1939Baud(CommandContext& c) {
  return Answer(BitRateOfBaudCode(c.data[1]) == kJ1939BitRate
                    ? kOk
                    : int16_t{ERR_J1939_BAUD_SET_NONSTANDARD});
}

CommandPlan Flush(CommandContext& c) {
  if (c.inputQueue != nullptr) c.inputQueue->Clear();
  return Answer(kOk);
}

CommandPlan ConnectionSpeed(CommandContext& c) {
  const int32_t kind = c.slot.protocolKind;
  uint32_t rate = 0;
  if (kind == kind::kJ1708) rate = kJ1708BitRate;
  if (kind == kind::kJ1939) rate = kJ1939BitRate;
  if (kind == kind::kCan) return FromTiming(c, CommandPlan::FromTiming::kSpeedText, 0);
  if (rate == 0) return Answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
  char text[kSpeedTextSize];
  FormatSpeed(rate, text, sizeof text);
  if (std::strlen(text) + 1 > c.length) return Answer(ERR_COMMAND_BUFFER_TOO_SMALL);
  std::memcpy(c.data, text, std::strlen(text) + 1);
  return Answer(kOk);
}

CommandPlan CanBaud(CommandContext& c) {
  const uint32_t rate = BitRateOfBaudCode(c.data[1]);
  uint8_t timing[2];
  if (!CanBitTimingFor(rate, timing)) return Answer(ERR_CAN_BAUD_SET_NONSTANDARD);
  // The link is open while the client is connected, and shared by every CAN client: its
  // rate is chosen by the connect that opens it ("CAN:Baud=500").
  return FromTiming(c, CommandPlan::FromTiming::kSameRate, rate);
}

int16_t FinishFromTiming(const CommandPlan& plan, const ConnectionBlock& block, uint8_t* data) {
  const uint32_t rate = CanBitRateOf(block.canBitTiming);
  if (plan.fromTiming == CommandPlan::FromTiming::kSameRate) {
    return rate == plan.wantedRate ? kOk : int16_t{ERR_CAN_LINK_ACTIVE};
  }
  char text[kSpeedTextSize];
  FormatSpeed(rate, text, sizeof text);
  if (std::strlen(text) + 1 > plan.copyLength) return ERR_COMMAND_BUFFER_TOO_SMALL;
  std::memcpy(data, text, std::strlen(text) + 1);
  return kOk;
}

}  // namespace zel::later_commands
