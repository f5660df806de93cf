// The command numbers that the later revisions of the RP1210 API define (8 to 48), each one
// mapped onto what the adapter and the server already do, or answered 143 ("defined, but not
// supported") where there is nothing to map it onto. RP1210A leaves these numbers free (it
// answers 144 to them), so an RP1210A client never meets them; where a number is both RP1210A's
// or ours and the later revisions' (215, 305), the command table keeps its own meaning and
// this planner is never asked.

#include <cstdio>
#include <cstring>

#include "api/runtime/client_connect_mgr.h"
#include "api/runtime/connection_speed.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"

namespace zel {

using platform::ScopedLock;

namespace {

constexpr int16_t kCommandCanBitTiming = 514;
constexpr int16_t kCommandReleaseAddress = 303;
// Connection-speed texts: the rate as written after "Baud=" of a protocol string.
constexpr uint16_t kSpeedTextSize = 17;

// "9600" for 9600 bit/s, "250" for 250 kbit/s, "33333" for a rate that is no whole kbit/s.
void FormatSpeed(uint32_t bitsPerSecond, char* text, size_t size) {
  if (bitsPerSecond >= 100000 && bitsPerSecond % 1000 == 0) {
    std::snprintf(text, size, "%u", static_cast<unsigned>(bitsPerSecond / 1000));
  } else {
    std::snprintf(text, size, "%u", static_cast<unsigned>(bitsPerSecond));
  }
}

}  // namespace

bool ClientConnectMgr::PlanLaterCommand(int16_t code, uint8_t* data, uint16_t length,
                                        uint8_t /*wait*/, CommandPlan& plan) {
  ClientSlot* slot = Slot();
  ConnectionBlock* block = Block();
  const int32_t kind = slot->protocolKind;
  auto answer = [&](int16_t value) {
    plan.queue = false;
    plan.answer = value;
    return true;
  };
  // Asks the adapter for its CAN bit timing (as command 514 does) and finishes the command
  // from it once the reply is in the block.
  auto fromTiming = [&](CommandPlan::FromTiming what, uint32_t rate) {
    std::memset(block->canBitTiming, 0, sizeof block->canBitTiming);
    plan.queue = true;
    plan.mode = WaitMode::Reply;
    plan.waitFlag = 0;
    plan.queueCode = kCommandCanBitTiming;
    plan.length = 2;
    plan.fromTiming = what;
    plan.wantedRate = rate;
    plan.copyLength = length;  // the caller's buffer, for the speed text
    return true;
  };
  const bool noByte = data == nullptr || length < 1;

  switch (code) {
    // Protocols, lists and modes this adapter does not have: J1850 and ISO 15765 filters,
    // broadcast lists, J1939 inter-packet time, refusing further connections, the ISO 15765
    // flow control and baud, the ISO 9141 / KWP2000 mode, the wireless state.
    case 8:
    case 9:
    case 20:
    case 21:
    case 22:
    case 23:
    case 27:
    case 29:
    case 30:
    case 32:
    case 33:
    case 34:
    case 35:
    case 38:
    case 41:
    case 42:
    case 46:
    case 48:
      return answer(ERR_COMMAND_NOT_SUPPORTED);
    case 24:    // J1708 filter type
    case 25:    // J1939 filter type
    case 26: {  // CAN filter type: 0 inclusive (what the filters do), 1 exclusive
      const int32_t of = code == 24 ? kind::kJ1708 : code == 25 ? kind::kJ1939 : kind::kCan;
      if (kind != of) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (noByte) return answer(ERR_INVALID_BUFFER);
      return answer(data[0] == 0 ? kOk : int16_t{ERR_COMMAND_NOT_SUPPORTED});
    }
    case 28:  // largest error text a client takes: ours never exceed 80 characters
      return answer(kOk);
    case 31: {  // release the claimed J1939 address given in byte 0
      if (kind != kind::kJ1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (noByte) return answer(ERR_INVALID_BUFFER);
      ScopedLock lock(mapping_.ConxnMutex());
      if (slot->addressClaimed != 1 || slot->addressLost != 0 || slot->j1939Address != data[0]) {
        return answer(ERR_ADDRESS_REMOVE_FAILED);
      }
      slot->addressClaimed = 0;
      slot->addressLost = 0;
      plan.queue = true;
      plan.mode = WaitMode::None;
      plan.waitFlag = 0;
      plan.queueCode = kCommandReleaseAddress;
      plan.length = 1;
      plan.answer = kOk;
      return true;
    }
    case 37: {  // J1939 baud {apply-when flag, baud code}: the adapter runs 250 k only
      if (kind != kind::kJ1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (data == nullptr || length < 2) return answer(ERR_INVALID_BUFFER);
      return answer(BitRateOfBaudCode(data[1]) == kJ1939BitRate
                        ? kOk
                        : int16_t{ERR_J1939_BAUD_SET_NONSTANDARD});
    }
    case 39:  // flush: the client's receive queue is emptied
      if (inputQueue_) inputQueue_->Clear();
      return answer(kOk);
    case 45: {  // connection speed, as text
      if (data == nullptr || length < 2) return answer(ERR_INVALID_BUFFER);
      uint32_t rate = 0;
      if (kind == kind::kJ1708) rate = kJ1708BitRate;
      if (kind == kind::kJ1939) rate = kJ1939BitRate;
      if (kind == kind::kCan) return fromTiming(CommandPlan::FromTiming::SpeedText, 0);
      if (rate == 0) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      char text[kSpeedTextSize];
      FormatSpeed(rate, text, sizeof text);
      if (std::strlen(text) + 1 > length) return answer(ERR_COMMAND_BUFFER_TOO_SMALL);
      std::memcpy(data, text, std::strlen(text) + 1);
      return answer(kOk);
    }
    case 47: {  // CAN baud {apply-when flag, baud code}
      if (kind != kind::kCan) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (data == nullptr || length < 2) return answer(ERR_INVALID_BUFFER);
      const uint32_t rate = BitRateOfBaudCode(data[1]);
      uint8_t timing[2];
      if (!CanBitTimingFor(rate, timing)) return answer(ERR_CAN_BAUD_SET_NONSTANDARD);
      // The link is open while the client is connected, and shared by every CAN client: its
      // rate is chosen by the connect that opens it ("CAN:Baud=500").
      return fromTiming(CommandPlan::FromTiming::SameRate, rate);
    }
    default:
      return false;
  }
}

int16_t ClientConnectMgr::FinishFromTiming(const CommandPlan& plan, uint8_t* data) const {
  const uint32_t rate = CanBitRateOf(Block()->canBitTiming);
  if (plan.fromTiming == CommandPlan::FromTiming::SameRate) {
    return rate == plan.wantedRate ? kOk : int16_t{ERR_CAN_LINK_ACTIVE};
  }
  char text[kSpeedTextSize];
  FormatSpeed(rate, text, sizeof text);
  if (std::strlen(text) + 1 > plan.copyLength) return ERR_COMMAND_BUFFER_TOO_SMALL;
  std::memcpy(data, text, std::strlen(text) + 1);
  return kOk;
}

}  // namespace zel
