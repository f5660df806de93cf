// The simulated ECUs' services and the zelsim options that make them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelsim/ecu_options.h"
#include "zelsim/uds_ecu.h"

namespace zel::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case's response follows UDS: a positive answer is the service plus 0x40, and a refusal is
// 7F, the service, then a code (11 service, 12 sub-function, 13 length, 31 out of range).
// Sub-function bit 7 suppresses the positive answer. Service 19 02 lists the DTCs whose status
// shares a bit with the mask, so mask 08 gives two DTCs and mask 20 gives one; status 00 never
// matches.
TEST(UdsEcu, AnswersItsServicesAndRefusesTheRest) {
  UdsEcu ecu;
  ecu.SetDid(0x0100, {1, 2});
  ecu.SetDtcs({{0x012345, 0x2F}, {0xC10100, 0x08}, {0x0A0B0C, 0x00}});
  struct Case {
    Bytes request;
    Bytes response;
  };
  const Case cases[] = {
      {{0x10, 0x03}, {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
      {{0x10, 0x83}, {}},  // positive response suppressed
      {{0x10, 0x04}, {0x7F, 0x10, 0x12}},
      {{0x10}, {0x7F, 0x10, 0x13}},
      {{0x3E, 0x00}, {0x7E, 0x00}},
      {{0x3E, 0x80}, {}},
      {{0x22, 0x01, 0x00, 0x01, 0x00}, {0x62, 0x01, 0x00, 1, 2, 0x01, 0x00, 1, 2}},
      {{0x22, 0x99, 0x99}, {0x7F, 0x22, 0x31}},
      {{0x22, 0x01}, {0x7F, 0x22, 0x13}},
      {{0x19, 0x02, 0x08}, {0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F, 0xC1, 0x01, 0x00, 0x08}},
      {{0x19, 0x02, 0x20}, {0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F}},
      {{0x19, 0x01, 0xFF}, {0x7F, 0x19, 0x12}},
      {{0x31, 0x01}, {0x7F, 0x31, 0x11}},
  };
  for (const Case& c : cases) EXPECT_EQ(ecu.Handle(c.request), c.response);
  // The answer begins 62 F1 90, so the text starts at the fourth byte.
  const Bytes vin = ecu.Handle({0x22, 0xF1, 0x90});
  EXPECT_EQ(std::string(vin.begin() + 3, vin.end()), "ZELSIM0ECU0000001");
}

TEST(EcuOptions, ParsesTheEcuOptionAndRefusesMalformedOnes) {
  EcuConfig config;
  std::string error;
  // Eight-digit identifiers give extended addressing. The did= value is the second of the two
  // DIDs. fc= sets the block size, then STmin.
  ASSERT_TRUE(ParseEcuOption("18DA00F1:18DAF100,vin=1ZEL,did=F187:5A45,dtc=0A0B0C:09,fc=2:05",
                             config, error))
      << error;
  EXPECT_TRUE(config.addressing.extended);
  EXPECT_EQ(config.addressing.requestId, 0x18DA00F1u);
  EXPECT_EQ(config.addressing.responseId, 0x18DAF100u);
  ASSERT_EQ(config.dids.size(), 2u);
  EXPECT_EQ(config.dids[1].second, (Bytes{0x5A, 0x45}));
  ASSERT_EQ(config.dtcs.size(), 1u);
  EXPECT_EQ(config.dtcs[0].code, 0x0A0B0Cu);
  EXPECT_EQ(config.blockSize, 2);
  EXPECT_EQ(config.stmin, 5);
  // The config is reused, and three-digit identifiers switch addressing back to 11-bit.
  ASSERT_TRUE(ParseEcuOption("7E0:7E8", config, error));
  EXPECT_FALSE(config.addressing.extended);
  // The option is refused for a missing response id, an id above 7FF, a three-digit DID, an empty
  // DTC status, a bad hex digit, a block size above a byte, or an unknown key.
  for (const char* bad : {"7E0", "800:7E8", "7E0:7E8,did=F18:00", "7E0:7E8,dtc=1:", "7G0:7E8",
                          "7E0:7E8,fc=300:00", "7E0:7E8,colour=red"}) {
    EXPECT_FALSE(ParseEcuOption(bad, config, error)) << bad;
  }
}

}  // namespace
}  // namespace zel::sim
