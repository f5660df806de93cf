// J1939 diagnostics through the whole system, as a diagnostic client does them: a J1939
// client of the library claims an address, requests PGNs from a simulated ECU and decodes the
// answers (long ones reach it whole through the transport protocol), gets a NACK for a PGN the
// ECU does not support, and sends a 1785-byte message that arrives whole at the ECU.
//
// The client side is written here from the public descriptions, not from the simulator's
// code: the RP1210 J1939 message (PGN 3 bytes least significant first, priority, source,
// destination, data; received ones behind a 4-byte time stamp), the request PGN EA00 (the
// requested PGN in 3 data bytes, least significant first) and DM1/DM2 (lamp byte, flash
// byte, then per DTC: SPN bits 0-7, bits 8-15, bits 16-18 in the top 3 bits of the third
// byte with the FMI in its low 5, occurrence count in the low 7 bits of the fourth: SPN
// conversion method 4).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kEcu = 0x00;
constexpr uint8_t kTool = 0xF9;

struct Received {
  uint32_t pgn = 0;
  uint8_t source = 0;
  uint8_t destination = 0;
  Bytes data;
};

struct Dtc {
  uint32_t spn;
  uint32_t fmi;
  uint32_t oc;
  bool operator==(const Dtc&) const = default;
};

// DM1/DM2 data: the lamps byte and the DTCs (none when the only one is all zero).
std::vector<Dtc> DecodeDtcs(const Bytes& data, uint8_t* lamps) {
  std::vector<Dtc> dtcs;
  if (data.size() < 6) return dtcs;
  *lamps = data[0];
  for (size_t i = 2; i + 4 <= data.size(); i += 4) {
    const uint32_t spn = data[i] | data[i + 1] << 8 | (data[i + 2] >> 5) << 16;
    const Dtc dtc{spn, data[i + 2] & 0x1Fu, data[i + 3] & 0x7Fu};
    if (dtc == Dtc{0, 0, 0} || (spn == 0x7FFFF && dtc.fmi == 31 && dtc.oc == 0x7F)) continue;
    dtcs.push_back(dtc);
  }
  return dtcs;
}

class J1939Client {
 public:
  explicit J1939Client(SimulatedSystem& system) : lib_(system.Lib()) {
    id_ = lib_.ClientConnect(0, 1, "J1939", 0, 0, 0);
    if (id_ < 0 || id_ > 15) return;
    lib_.SendCommand(3, id_, nullptr, 0);  // all filters pass
    char claim[10] = {static_cast<char>(kTool), 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      static_cast<char>(0x88),  0};
    claimed_ = lib_.SendCommand(19, id_, claim, 10);
  }
  ~J1939Client() {
    if (id_ >= 0 && id_ <= 15) lib_.ClientDisconnect(id_);
  }
  bool Ready() const { return id_ >= 0 && id_ <= 15 && claimed_ == 0; }
  std::string State() const {
    return "connect " + std::to_string(id_) + ", claim " + std::to_string(claimed_);
  }

  int16_t Send(uint32_t pgn, uint8_t destination, const Bytes& data) {
    std::vector<char> m = {static_cast<char>(pgn),       static_cast<char>(pgn >> 8),
                           static_cast<char>(pgn >> 16), 6,
                           static_cast<char>(kTool),     static_cast<char>(destination)};
    m.insert(m.end(), data.begin(), data.end());
    return lib_.SendMessage(id_, m.data(), static_cast<int32_t>(m.size()), 0, 1);
  }
  int16_t Request(uint32_t pgn, uint8_t destination) {
    return Send(0xEA00, destination,
                {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8),
                 static_cast<uint8_t>(pgn >> 16)});
  }
  // The next received message of `pgn` from `source`, waiting up to 10 s.
  bool Next(uint32_t pgn, uint8_t source, Received& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<char> buffer(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      const int16_t n = lib_.ReadMessage(id_, buffer.data(), 2048, 0);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const auto* b = reinterpret_cast<const uint8_t*>(buffer.data());
      if (n < 10) continue;
      Received r;
      r.pgn = b[4] | b[5] << 8 | (b[6] & 3) << 16;
      if (((r.pgn >> 8) & 0xFF) < 0xF0) r.pgn &= 0x3FF00;
      r.source = b[8];
      r.destination = b[9];
      r.data.assign(b + 10, b + n);
      if (r.pgn == pgn && r.source == source) {
        out = r;
        return true;
      }
    }
    return false;
  }

 private:
  Rp1210Library& lib_;
  int16_t id_ = -1;
  int16_t claimed_ = -1;
};

sim::J1939EcuConfig Engine() {
  sim::J1939EcuConfig ecu;
  std::string error;
  EXPECT_TRUE(
      sim::ParseJ1939Ecu("00,vin=1ZELSIM0000000042,comp=ZEL*E100*SN-7*1,soft=ECU 4.2*CAL 7,"
                         "dm1=100:1:3/524287:31:126/3216:4:1,dm2=110:0:1,lamps=44",
                         ecu, error))
      << error;
  return ecu;
}

struct RequestCase {
  const char* what;
  uint32_t pgn;
  std::string text;  // identification answers
};

TEST(J1939Diagnostics, ClientRequestsEveryPgnOfASimulatedEcu) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  system.Sim().AddJ1939Ecu(Engine());
  J1939Client client(system);
  ASSERT_TRUE(client.Ready()) << client.State();

  const RequestCase identification[] = {
      {"VIN, 18 bytes by RTS/CTS", 0xFEEC, "1ZELSIM0000000042*"},
      {"component identification", 0xFEEB, "ZEL*E100*SN-7*1*"},
      {"software identification: field count first", 0xFEDA,
       "\x02"
       "ECU 4.2*CAL 7*"},
  };
  for (const RequestCase& c : identification) {
    ASSERT_EQ(client.Request(c.pgn, kEcu), 0) << c.what;
    Received r;
    ASSERT_TRUE(client.Next(c.pgn, kEcu, r)) << c.what;
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), c.text) << c.what;
  }

  struct DmCase {
    uint32_t pgn;
    uint8_t destination;
    std::vector<Dtc> dtcs;
  };
  const DmCase dms[] = {
      {0xFECA, kEcu, {{100, 1, 3}, {524287, 31, 126}, {3216, 4, 1}}},  // 14 bytes, RTS/CTS
      {0xFECA, 0xFF, {{100, 1, 3}, {524287, 31, 126}, {3216, 4, 1}}},  // global: BAM
      {0xFECB, kEcu, {{110, 0, 1}}},                                   // one frame
  };
  for (const DmCase& c : dms) {
    ASSERT_EQ(client.Request(c.pgn, c.destination), 0);
    Received r;
    ASSERT_TRUE(client.Next(c.pgn, kEcu, r)) << std::hex << c.pgn;
    uint8_t lamps = 0;
    EXPECT_EQ(DecodeDtcs(r.data, &lamps), c.dtcs) << std::hex << c.pgn;
    EXPECT_EQ(lamps, 0x44);  // MIL on, amber warning on
  }

  // A PGN the ECU does not have (engine hours): a NACK to the tool, naming that PGN.
  ASSERT_EQ(client.Request(0xFEE5, kEcu), 0);
  Received nack;
  ASSERT_TRUE(client.Next(0xE800, kEcu, nack));
  ASSERT_EQ(nack.data.size(), 8u);
  EXPECT_EQ(nack.data[0], 1);  // control byte: NACK
  EXPECT_EQ(nack.data[4], kTool);
  EXPECT_EQ((Bytes{nack.data[5], nack.data[6], nack.data[7]}), (Bytes{0xE5, 0xFE, 0x00}));
  EXPECT_EQ(system.Sim().J1939Sessions(), 0u);
}

TEST(J1939Diagnostics, LongestSendArrivesWholeAtAnotherNode) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  system.Sim().AddJ1939Ecu(Engine());
  J1939Client client(system);
  ASSERT_TRUE(client.Ready()) << client.State();
  Bytes data(1785);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 256);
  // To the ECU by connection (PGN EF00, proprietary A), and to all by broadcast (FF00).
  ASSERT_EQ(client.Send(0xEF00, kEcu, data), 0);
  ASSERT_EQ(client.Send(0xFF00, 0xFF, data), 0);
  std::vector<sim::J1939Message> got;
  ASSERT_TRUE(WaitUntil([&] {
    got.clear();
    for (const sim::J1939Message& m : system.Sim().J1939NodeReceived(kEcu)) {
      if (m.source == kTool && m.data.size() > 8) got.push_back(m);
    }
    return got.size() >= 2;
  }));
  EXPECT_EQ(got[0].pgn, 0xEF00u);
  EXPECT_EQ(got[0].data, data);
  EXPECT_EQ(got[1].pgn, 0xFF00u);
  EXPECT_EQ(got[1].data, data);
  EXPECT_EQ(system.Sim().J1939Sessions(), 0u);
}

}  // namespace
}  // namespace zel::test
