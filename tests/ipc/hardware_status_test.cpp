// The hardware status codec against bytes worked out by hand from its layout.

#include "ipc/hardware_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/hex_bytes.h"

namespace zel {
namespace {

using test::Hex;

// Only the three fields common to every link are set; the bus error bits keep their defaults.
HardwareStatus::Link Link(bool active, bool traffic, uint8_t clients) {
  HardwareStatus::Link link;
  link.active = active;
  link.traffic = traffic;
  link.clients = clients;
  return link;
}

TEST(HardwareStatusCodec, EncodesEachFieldAtItsPlace) {
  struct Case {
    const char* name;
    HardwareStatus status;
    const char* bytes;
  };
  HardwareStatus mixed;
  mixed.present = mixed.externalDevice = true;
  mixed.clients = 3;
  mixed.j1939 = Link(true, true, 2);
  mixed.can = Link(true, false, 1);
  mixed.can.busOff = true;
  HardwareStatus errors;
  errors.j1939 = Link(false, false, 1);
  errors.j1939.errorActive = true;
  errors.can = Link(false, false, 1);
  errors.can.errorPassive = true;
  HardwareStatus serialLinks;
  serialLinks.j1708 = Link(true, true, 4);
  serialLinks.kind4 = Link(true, false, 5);
  // From these bytes: present with externalDevice gives 0x05 in byte 0, and clients sits in byte
  // 1. J1939 takes bytes 2 and 3, J1708 4 and 5, CAN 6 and 7, the fourth kind 10 and 11. Each
  // link's flags byte is followed by its client count. Flag bits: active 0x01, traffic 0x02,
  // busOff 0x04, errorActive 0x20, errorPassive 0x40.
  const Case cases[] = {
      {"nothing", HardwareStatus{}, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"the layout's example", mixed, "05 03 03 02 00 00 05 01 00 00 00 00 00 00 00 00"},
      {"error states", errors, "00 00 20 01 00 00 40 01 00 00 00 00 00 00 00 00"},
      {"J1708 and the fourth kind", serialLinks, "00 00 00 00 03 04 00 00 00 00 01 05 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[kHardwareStatusSize];
    // The 0xEE fill shows that the encoder writes every byte, the zero ones included.
    std::memset(out, 0xEE, sizeof out);
    EncodeHardwareStatus(c.status, out);
    const auto expected = Hex(c.bytes);
    ASSERT_EQ(expected.size(), kHardwareStatusSize);
    EXPECT_EQ(0, std::memcmp(out, expected.data(), kHardwareStatusSize));

    // Decoding then re-encoding must give back the same bytes, so nothing is lost either way.
    const HardwareStatus back = DecodeHardwareStatus(expected.data());
    uint8_t again[kHardwareStatusSize];
    EncodeHardwareStatus(back, again);
    EXPECT_EQ(0, std::memcmp(again, expected.data(), kHardwareStatusSize));
  }
}

TEST(HardwareStatusCodec, SerialLinksHaveNoBusErrorBits) {
  // Bits 2, 5 and 6 of the J1708 and fourth-kind bytes are not theirs: they are neither read
  // nor written.
  const auto bytes = Hex("00 00 00 00 67 01 00 00 00 00 67 01 00 00 00 00");
  // 0x67 sets bits 0, 1, 2, 5 and 6. Only active and traffic belong to a serial link, so
  // re-encoding gives 0x03.
  const HardwareStatus status = DecodeHardwareStatus(bytes.data());
  EXPECT_TRUE(status.j1708.active);
  EXPECT_TRUE(status.j1708.traffic);
  EXPECT_FALSE(status.j1708.busOff || status.j1708.errorActive || status.j1708.errorPassive);
  EXPECT_FALSE(status.kind4.busOff || status.kind4.errorActive || status.kind4.errorPassive);
  uint8_t out[kHardwareStatusSize];
  EncodeHardwareStatus(status, out);
  EXPECT_EQ(out[4], 0x03);
  EXPECT_EQ(out[10], 0x03);
}

}  // namespace
}  // namespace zel
