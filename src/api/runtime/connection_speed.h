#pragma once
// Line speeds of the adapter's vehicle links, for the later revisions of the RP1210 API: the
// "Baud=" of parameterised protocol strings, the baud commands and the connection speed.
//
// J1708 runs at 9600 bit/s and J1939 at 250 kbit/s, fixed in the adapter. CAN runs at the rate
// its controller's two bit-timing bytes give (the bytes the INI's ProtocolParams carry): the
// controller counts time quanta of 2 x (BTR0 bits 0-5, plus 1) cycles of its 20 MHz clock, and
// one bit lasts 1 + (BTR1 bits 0-3, plus 1) + (BTR1 bits 4-6, plus 1) quanta. The shipped
// 01 2F is 20 quanta of 200 ns: 250 kbit/s.

#include <cstdint>

namespace zel {

constexpr uint32_t kJ1708BitRate = 9600;
constexpr uint32_t kJ1939BitRate = 250000;

// The bit-timing bytes for a CAN rate the adapter offers (125, 250, 500 and 1000 kbit/s):
// true and `timing` filled, or false for any other rate.
bool CanBitTimingFor(uint32_t bitsPerSecond, uint8_t timing[2]);
// The rate that bit-timing bytes give, rounded down to whole bit/s.
uint32_t CanBitRateOf(const uint8_t timing[2]);
// The rate of a baud code of the later baud commands (0 9600, 1 19200, 2 38400, 3 57600,
// 4 125k, 5 250k, 6 500k, 7 1000k); 0 for another code.
uint32_t BitRateOfBaudCode(uint8_t code);

}  // namespace zel
