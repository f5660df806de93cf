// zelctl's text forms: the times of log lines and which messages may be written as candump
// frames, on made-up received messages (time stamp first, as RP1210_ReadMessage gives them).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelctl/message_text.h"

namespace zel::ctl {
namespace {

std::vector<uint8_t> Received(uint32_t stampMs, const std::vector<uint8_t>& message) {
  std::vector<uint8_t> bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(stampMs >> shift));
  for (uint8_t b : message) bytes.push_back(b);
  return bytes;
}

TEST(StampClockTest, TimesSinceTheConnectCarryOverTheWrapOfTheStamps) {
  StampClock clock;
  EXPECT_EQ(clock.Format(Received(1, {}).data()), "(0.001000)");
  EXPECT_EQ(clock.Format(Received(0xFFFFFF00u, {}).data()), "(4294967.040000)");
  // 2^32 + 16 ms: the stamp wrapped after 49.7 days.
  EXPECT_EQ(clock.Format(Received(0x10, {}).data()), "(4294967.312000)");
}

TEST(StampClockTest, EpochTimesTakeTheBaseFromTheFirstMessageAndKeepIt) {
  StampClock clock(1000000000ull);  // the connect returned at 1000 s
  // Read at 1000.05 s with a stamp of 100 ms: the stamps count from 999.95 s at the latest.
  clock.MessageRead(1000050000ull);
  EXPECT_EQ(clock.Format(Received(100, {}).data()), "(1000.050000)");
  // A later message read sooner after its stamp does not move the base any more: the times
  // keep their order.
  clock.MessageRead(1000100000ull);
  EXPECT_EQ(clock.Format(Received(200, {}).data()), "(1000.150000)");
  // Read long after its stamp: the connect's return stays the bound.
  StampClock early(1000000000ull);
  early.MessageRead(1000900000ull);
  EXPECT_EQ(early.Format(Received(100, {}).data()), "(1000.100000)");
}

TEST(FormatCandumpTest, OnlyRealCanFramesBecomeCandumpLines) {
  struct Case {
    Protocol protocol;
    std::vector<uint8_t> message;
    bool frame;
    const char* text;  // after the time
  };
  const std::vector<uint8_t> j1939Header = {0xF1, 0xFE, 0x00, 0x06, 0x21, 0xFF};
  auto j1939 = [&](size_t dataBytes) {
    std::vector<uint8_t> m = j1939Header;
    for (size_t i = 0; i < dataBytes; ++i) m.push_back(static_cast<uint8_t>(i));
    return m;
  };
  const Case cases[] = {
      {Protocol::kJ1939, j1939(8), true, " J1939 18FEF121#0001020304050607"},
      {Protocol::kJ1939, j1939(0), true, " J1939 18FEF121#"},
      {Protocol::kJ1939, j1939(9), false,
       " J1939 PGN 0FEF1 P6 SA 21 DA FF [9] 00 01 02 03 04 05 06 07 08"},
      // PDU1: the destination is the PS byte of the identifier.
      {Protocol::kJ1939, {0x00, 0xEA, 0x00, 0x06, 0x21, 0x05, 0xEE}, true, " J1939 18EA0521#EE"},
      {Protocol::kCan, {0x00, 0x01, 0x23, 0xDE, 0xAD}, true, " CAN 123#DEAD"},
      {Protocol::kCan, {0x01, 0x00, 0x00, 0x01, 0x23, 0xDE}, true, " CAN 00000123#DE"},
      {Protocol::kJ1708, {0x80, 0x54, 0x01}, false, " J1708 MID 80 [2] 54 01"},
  };
  for (const Case& c : cases) {
    StampClock clock;
    const std::vector<uint8_t> received = Received(1500, c.message);
    const MessageLine line = FormatCandump(c.protocol, received.data(), received.size(), clock);
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.frame, c.frame);
    const std::string time = "(1.500000)";
    const std::string expected = (c.frame || c.protocol == Protocol::kJ1708 ? "" : "# ") + time +
                                 c.text;
    EXPECT_EQ(line.text, expected);
  }
}

TEST(ParseMessageTest, IdentifiersAsCansendTakesThem) {
  struct Case {
    Protocol protocol;
    const char* text;
    std::vector<uint8_t> message;  // empty: refused
  };
  const Case cases[] = {
      {Protocol::kCan, "123#DEAD", {0x00, 0x01, 0x23, 0xDE, 0xAD}},
      {Protocol::kCan, "00000123#DE", {0x01, 0x00, 0x00, 0x01, 0x23, 0xDE}},
      {Protocol::kCan, "0123#01", {}},
      {Protocol::kCan, "12#01", {}},
      {Protocol::kCan, "800#01", {}},
      {Protocol::kCan, "20000000#01", {}},
      {Protocol::kJ1939, "18EA0521#EE", {0x00, 0xEA, 0x00, 0x06, 0x21, 0x05, 0xEE}},
      {Protocol::kJ1939, "18FEF121#", {0xF1, 0xFE, 0x00, 0x06, 0x21, 0xFF}},
      {Protocol::kJ1939, "123#01", {}},
      {Protocol::kJ1939, "0123#01", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> message;
    std::string error;
    const bool parsed = ParseMessage(c.protocol, c.text, message, error);
    EXPECT_EQ(parsed, !c.message.empty()) << error;
    if (parsed) {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(BuildJ1939MessageTest, FieldsNamedExplicitly) {
  struct Case {
    J1939Fields fields;
    std::vector<uint8_t> message;  // empty: refused
  };
  const Case cases[] = {
      {{0xFEF1, 6, 0x21, -1}, {0xF1, 0xFE, 0x00, 0x06, 0x21, 0xFF, 0x01}},
      {{0xFEF1, 6, 0x21, 0xFF}, {0xF1, 0xFE, 0x00, 0x06, 0x21, 0xFF, 0x01}},
      {{0x1EA00, 3, 0x21, 0x05}, {0x00, 0xEA, 0x01, 0x03, 0x21, 0x05, 0x01}},
      {{0xEA00, 3, 0x21, -1}, {}},    // PDU1 without a destination
      {{0xEA05, 3, 0x21, 0x05}, {}},  // PDU1 PGN with a low byte
      {{0xFEF1, 6, 0x21, 0x05}, {}},  // PDU2 with a destination
      {{0x40000, 6, 0x21, -1}, {}},
      {{0xFEF1, 8, 0x21, -1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.pgn);
    std::vector<uint8_t> message;
    std::string error;
    const bool built = BuildJ1939Message(c.fields, "#01", message, error);
    EXPECT_EQ(built, !c.message.empty()) << error;
    if (built) {
      EXPECT_EQ(message, c.message);
    }
  }
}

}  // namespace
}  // namespace zel::ctl
