// Parameterised protocol strings: what the parser takes apart, and what a well-formed request
// asks of each protocol.

#include "api/surface/protocol_string.h"

#include <gtest/gtest.h>

#include <vector>

#include "api/runtime/connection_speed.h"
#include "common/protocol_kind.h"

namespace zel {
namespace {

// Each row is a string ParseProtocolString must accept, with the fields it must produce. Baud=Auto
// leaves rateGiven false and bitsPerSecond 0. A numeric rate up to 1000 is read as kbit/s, so 250
// becomes 250000, while 500000 is taken as bit/s. A missing Channel reads as 1, and Channel may
// precede Baud.
TEST(ProtocolString, WellFormedStrings) {
  struct Case {
    const char* text;
    const char* name;
    bool rateGiven;
    uint32_t bitsPerSecond;
    uint32_t channel;
  };
  const Case cases[] = {
      {"J1939:Baud=Auto", "J1939", false, 0, 1},
      {"J1939:Baud=250", "J1939", true, 250000, 1},
      {"J1939:Baud=500,Channel=1", "J1939", true, 500000, 1},
      {"J1708:Baud=Auto", "J1708", false, 0, 1},
      {"J1708:Baud=9600", "J1708", true, 9600, 1},
      {"CAN:Baud=500", "CAN", true, 500000, 1},
      {"CAN:Baud=1000", "CAN", true, 1000000, 1},  // up to 1000: kbit/s
      {"CAN:Baud=500000,Channel=1", "CAN", true, 500000, 1},
      {"CAN:Channel=2,Baud=Auto", "CAN", false, 0, 2},
      {"ISO15765:Baud=500", "ISO15765", true, 500000, 1},
      {"ISO15765:Baud=Auto,Channel=1", "ISO15765", false, 0, 1},
  };
  // ASSERT_TRUE ends the whole test at the first refused row, since the compared fields of request
  // would then mean nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProtocolRequest request;
    ASSERT_TRUE(ParseProtocolString(c.text, request));
    EXPECT_STREQ(request.name, c.name);
    EXPECT_EQ(request.rateGiven, c.rateGiven);
    EXPECT_EQ(request.bitsPerSecond, c.bitsPerSecond);
    EXPECT_EQ(request.channel, c.channel);
  }
}

// Bare names keep the RP1210A path; everything malformed is looked up whole, as RP1210A does.
TEST(ProtocolString, BareAndMalformedStringsAreNotTakenApart) {
  // Each string must be refused. Keys, the Auto value and the protocol name are case-sensitive.
  // Blanks, empty values, repeated or unknown keys, stray or doubled separators, signs, fractions
  // and oversized numbers all fail, and SIP takes no parameters at all.
  for (const char* text : {"J1939",
                           "CAN",
                           "SIP",
                           "",
                           "J1939:",
                           "J1939:Baud",
                           "J1939:Baud=",
                           "J1939:baud=250",
                           "J1939:Baud=auto",
                           "J1939:Baud=250,",
                           "J1939:,Baud=250",
                           "J1939:Baud=250,Baud=500",
                           "J1939:Baud=250 ",
                           "J1939: Baud=250",
                           "J1939:Baud=-250",
                           "J1939:Baud=2.5",
                           "J1939:Baud=1234567890",
                           "J1939:Speed=250",
                           "J1939:Channel=one",
                           "SIP:Baud=Auto",
                           "j1939:Baud=Auto",
                           "iso15765:Baud=500",
                           "ISO15765:",
                           ":Baud=Auto",
                           "J1939::Baud=Auto"}) {
    ProtocolRequest request;
    EXPECT_FALSE(ParseProtocolString(text, request)) << '"' << text << '"';
  }
  ProtocolRequest request;
  // A null pointer is refused just like a malformed string.
  EXPECT_FALSE(ParseProtocolString(nullptr, request));
}

// CheckProtocolRequest judges a parsed request against a protocol kind. J1939 accepts only 250
// kbit/s (else 457), J1708 only 9600 (else 456), and CAN only rates with a bit timing (else 454).
// A channel other than 1 gives 134. Example: CAN:Baud=125 returns 0 and writes 0x03 0x2F.
TEST(ProtocolString, RatesAndChannelsThatAreRefused) {
  struct Case {
    const char* text;
    int32_t kind;
    int16_t result;
    std::vector<uint8_t> timing;  // the CAN bit timing applied, when one is
  };
  const Case cases[] = {
      {"J1939:Baud=Auto", kind::kJ1939, 0, {}},
      {"J1939:Baud=250000", kind::kJ1939, 0, {}},
      {"J1939:Baud=500", kind::kJ1939, 457, {}},
      {"J1939:Baud=1000", kind::kJ1939, 457, {}},
      {"J1708:Baud=9600", kind::kJ1708, 0, {}},
      {"J1708:Baud=19200", kind::kJ1708, 456, {}},
      {"CAN:Baud=Auto", kind::kCan, 0, {}},
      {"CAN:Baud=250", kind::kCan, 0, {0x01, 0x2F}},
      {"CAN:Baud=500000", kind::kCan, 0, {0x00, 0x2F}},
      {"CAN:Baud=125", kind::kCan, 0, {0x03, 0x2F}},
      {"CAN:Baud=1000", kind::kCan, 0, {0x00, 0x16}},
      {"CAN:Baud=800", kind::kCan, 454, {}},
      {"CAN:Baud=9600", kind::kCan, 454, {}},
      {"J1939:Channel=2", kind::kJ1939, 134, {}},
      {"CAN:Baud=500,Channel=0", kind::kCan, 134, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProtocolRequest request;
    ASSERT_TRUE(ParseProtocolString(c.text, request));
    // Both outputs are preset to values the call must change when no timing applies. A row
    // expecting no timing thus proves that timingSet was cleared from true.
    uint8_t timing[2] = {0xEE, 0xEE};
    bool timingSet = true;
    EXPECT_EQ(CheckProtocolRequest(c.kind, request, timing, timingSet), c.result);
    EXPECT_EQ(timingSet, !c.timing.empty());
    if (!c.timing.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(timing, timing + 2), c.timing);
    }
  }
}

// Every rate offered comes back from its own bit-timing bytes, and the shipped bytes are 250 k.
TEST(ProtocolString, CanBitTimingsGiveTheirRates) {
  // Round trip for each offered CAN rate: CanBitTimingFor must produce bytes, and CanBitRateOf
  // must turn them back into the same rate.
  for (uint32_t rate : {125000u, 250000u, 500000u, 1000000u}) {
    uint8_t timing[2];
    ASSERT_TRUE(CanBitTimingFor(rate, timing)) << rate;
    EXPECT_EQ(CanBitRateOf(timing), rate);
  }
  const uint8_t shipped[2] = {0x01, 0x2F};
  EXPECT_EQ(CanBitRateOf(shipped), 250000u);
}

}  // namespace
}  // namespace zel
