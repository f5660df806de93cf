/*
 * Maps CAN line speeds to the controller's two bit-timing bytes and back: a fixed table of offered
 * rates gives the forward direction, and the bit-timing formula gives the reverse. It also turns
 * the later baud codes into bit rates.
 */
#include "api/runtime/connection_speed.h"

namespace zel {
namespace {

constexpr uint32_t kCanClockHz = 20000000;

struct CanRate {
  uint32_t bitsPerSecond;
  uint8_t btr0;
  uint8_t btr1;
};

// 20 quanta per bit (sample point at 85 %) where the prescaler allows, 10 at 1 Mbit/s.
constexpr CanRate kCanRates[] = {
    {125000, 0x03, 0x2F},
    {250000, 0x01, 0x2F},
    {500000, 0x00, 0x2F},
    {1000000, 0x00, 0x16},
};

}  // namespace

bool CanBitTimingFor(uint32_t bitsPerSecond, uint8_t timing[2]) {
  for (const CanRate& rate : kCanRates) {
    if (rate.bitsPerSecond == bitsPerSecond) {
      timing[0] = rate.btr0;
      timing[1] = rate.btr1;
      return true;
    }
  }
  return false;
}

uint32_t CanBitRateOf(const uint8_t timing[2]) {
  const uint32_t prescaler = 2u * ((timing[0] & 0x3Fu) + 1u);
  const uint32_t quanta = 1u + ((timing[1] & 0x0Fu) + 1u) + (((timing[1] >> 4) & 0x07u) + 1u);
  // For 01 2F the prescaler is 2 x (1 + 1) = 4 and the bit is 1 + 16 + 3 = 20 quanta, so 20000000
  // / 80 = 250000.
  return kCanClockHz / (prescaler * quanta);
}

uint32_t BitRateOfBaudCode(uint8_t code) {
  static constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 125000, 250000, 500000, 1000000};
  // Codes above 7 answer 0 instead of reading past the table.
  return code < sizeof kRates / sizeof kRates[0] ? kRates[code] : 0;
}

}  // namespace zel
