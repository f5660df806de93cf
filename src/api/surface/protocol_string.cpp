/*
 * Parses the parameterised protocol strings of a connect into a ProtocolRequest and judges such a
 * request for a protocol kind. ParseProtocolString splits the text at the first colon, accepts
 * only the four known names, then walks comma-separated key=value items until the terminator.
 * CheckProtocolRequest then tests the channel and any given rate, and for CAN fills the bit-timing
 * bytes.
 */
#include "api/surface/protocol_string.h"

#include <cstring>

#include "api/runtime/connection_speed.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"

namespace zel {
namespace {

constexpr uint32_t kLargestKbitValue = 1000;
// Nine digits at most keep the largest value, 999999999, inside uint32_t, so the accumulation in
// ParseNumber cannot overflow.
constexpr size_t kMaxDigits = 9;

// A decimal number of 1 to 9 digits filling [begin, end).
bool ParseNumber(const char* begin, const char* end, uint32_t& value) {
  const size_t length = static_cast<size_t>(end - begin);
  if (length == 0 || length > kMaxDigits) return false;
  value = 0;
  for (const char* c = begin; c != end; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
  }
  return true;
}

bool Equals(const char* begin, const char* end, const char* word) {
  return static_cast<size_t>(end - begin) == std::strlen(word) &&
         std::memcmp(begin, word, std::strlen(word)) == 0;
}

}  // namespace

bool ParseProtocolString(const char* text, ProtocolRequest& request) {
  // The reset comes first, so fields from an earlier call never survive; a parse that fails midway
  // can still leave this text's earlier parts in `request`.
  request = ProtocolRequest{};
  if (text == nullptr) return false;
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  const char* names[] = {"J1708", "J1939", "CAN", "ISO15765"};
  bool known = false;
  for (const char* name : names) known = known || Equals(text, colon, name);
  if (!known) return false;
  // The longest name is 8 characters and the reset zero-filled the 12-byte name, so the copy stays
  // terminated.
  std::memcpy(request.name, text, static_cast<size_t>(colon - text));

  bool baudSeen = false;
  bool channelSeen = false;
  const char* item = colon + 1;
  while (true) {
    const char* end = std::strchr(item, ',');
    if (end == nullptr) end = item + std::strlen(item);
    const char* equals = static_cast<const char*>(std::memchr(item, '=', end - item));
    // An item without '=' fails, which also rejects an empty item from ",," or a trailing comma,
    // and an empty text after the colon.
    if (equals == nullptr) return false;
    const char* value = equals + 1;
    // A repeated Baud or Channel fails its seen test and falls through to the final else, so the
    // parse fails.
    if (Equals(item, equals, "Baud") && !baudSeen) {
      baudSeen = true;
      if (!Equals(value, end, "Auto")) {
        uint32_t number = 0;
        if (!ParseNumber(value, end, number)) return false;
        request.rateGiven = true;
        // Example: "500" gives 500000 bit/s, "1000" gives 1000000, and "1001" stays 1001 bit/s.
        request.bitsPerSecond = number <= kLargestKbitValue ? number * 1000 : number;
      }
    } else if (Equals(item, equals, "Channel") && !channelSeen) {
      channelSeen = true;
      if (!ParseNumber(value, end, request.channel)) return false;
    } else {
      return false;
    }
    // A comma means another item follows; the terminator ends a well-formed string.
    if (*end == '\0') return true;
    item = end + 1;
  }
}

int16_t CheckProtocolRequest(int32_t protocolKind, const ProtocolRequest& request,
                             uint8_t canBitTiming[2], bool& timingSet) {
  timingSet = false;
  // The channel is checked before the rate, so a wrong channel wins over a wrong rate; without a
  // Channel key the default 1 passes.
  if (request.channel != 1) return ERR_INVALID_DEVICE;
  // Baud=Auto or no Baud key asks nothing of the rate, and timingSet stays false.
  if (!request.rateGiven) return 0;
  if (protocolKind == kind::kJ1708) {
    return request.bitsPerSecond == kJ1708BitRate ? 0 : ERR_J1708_BAUD_SET_NONSTANDARD;
  }
  if (protocolKind == kind::kJ1939) {
    return request.bitsPerSecond == kJ1939BitRate ? 0 : ERR_J1939_BAUD_SET_NONSTANDARD;
  }
  if (protocolKind == kind::kCan) {
    if (!CanBitTimingFor(request.bitsPerSecond, canBitTiming)) return ERR_CAN_BAUD_SET_NONSTANDARD;
    timingSet = true;
  }
  // Any other kind with a rate passes unchecked here.
  return 0;
}

}  // namespace zel
