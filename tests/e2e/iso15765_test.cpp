// The protocol "ISO15765" end to end: an RP1210 client written from the public message layout
// (the helpers below build and parse the bytes themselves) talks UDS through the real
// library, the real zelserv and its ISO-TP engine, to simulated ECUs on zelsim's CAN bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/iso15765.h"
#include "e2e/e2e_harness.h"
#include "support/child_process.h"
#include "zelsim/isotp_ecu.h"

namespace zel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- The public layout, as a client builds and parses it ------------------------------------

constexpr uint8_t kStandard = 0;
constexpr uint8_t kExtended = 1;
constexpr uint8_t kActual = 0, kConfirm = 1, kFirstFrame = 2, kRxError = 3;
constexpr int16_t kSetFlowControl = 34, kFilters = 9;

// type, identifier most significant byte first, extended address, data
Bytes Message(uint8_t type, uint32_t id, const Bytes& data) {
  Bytes m{type, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0};
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// type, incoming identifier, incoming address, outgoing identifier, outgoing address, block
// size, STmin, STmin for sending (FFFF: the receiver's), least significant byte first
Bytes FlowControlEntry(uint8_t type, uint32_t in, uint32_t out, uint8_t bs = 0, uint8_t st = 0) {
  Bytes e = Message(type, in, {});
  const Bytes o = Message(type, out, {});
  e.insert(e.end(), o.begin() + 1, o.end());
  e.insert(e.end(), {bs, st, 0xFF, 0xFF});
  return e;
}

struct Indication {
  uint32_t stamp = 0;
  uint8_t indication = 0xFF;
  uint8_t type = 0;
  uint32_t id = 0;
  uint8_t ext = 0;
  Bytes data;
};

// time stamp (4, most significant first), [echo], indication, type, identifier (4), address, data
Indication Parse(const uint8_t* b, int n, bool echo) {
  Indication r;
  const int at = echo ? 5 : 4;
  if (n < at + 7) return r;
  r.stamp = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  r.indication = b[at];
  r.type = b[at + 1];
  r.id = uint32_t{b[at + 2]} << 24 | uint32_t{b[at + 3]} << 16 | uint32_t{b[at + 4]} << 8 |
         b[at + 5];
  r.ext = b[at + 6];
  r.data.assign(b + at + 7, b + n);
  return r;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct EcuSpec {
  const char* name;
  uint8_t type;
  uint32_t request;
  uint32_t response;
};
constexpr EcuSpec kEcu11{"11-bit", kStandard, 0x7E0, 0x7E8};
constexpr EcuSpec kEcu29{"29-bit", kExtended, 0x18DA00F1, 0x18DAF100};

sim::EcuAddressing AddressingOf(const EcuSpec& e) {
  return {e.type == kExtended, e.request, e.response};
}

class Iso15765 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short line gap: each frame of a long transfer waits for the adapter's confirmation.
    system_ = std::make_unique<SimulatedSystem>(Transport::kNullModem, TestIdentity(), 2);
    ASSERT_TRUE(system_->Ready()) << system_->Error();
  }

  Rp1210Library& Lib() { return system_->Lib(); }

  sim::SimEcu& AddEcu(const EcuSpec& e) {
    ecus_.push_back(std::make_unique<sim::SimEcu>(system_->Sim(), AddressingOf(e)));
    return *ecus_.back();
  }

  // An ISO15765 client that takes everything and answers the ECU's First Frames.
  int16_t ConnectTo(const EcuSpec& e, const char* protocol = "ISO15765") {
    const int16_t client = Lib().ClientConnect(0, 1, protocol, 0, 0, 0);
    if (client < 0 || client > 15) return client;
    EXPECT_EQ(Command(client, kSetFlowControl, FlowControlEntry(e.type, e.response, e.request)), 0);
    EXPECT_EQ(Command(client, RP1210_Set_All_Filters_States_to_Pass, {}), 0);
    return client;
  }

  int16_t Command(int16_t client, int16_t number, Bytes data) {
    return Lib().SendCommand(number, client, reinterpret_cast<char*>(data.data()),
                             static_cast<int16_t>(data.size()));
  }

  int16_t Send(int16_t client, const EcuSpec& e, const Bytes& data) {
    Bytes m = Message(e.type, e.request, data);
    return Lib().SendMessage(client, reinterpret_cast<char*>(m.data()),
                             static_cast<int16_t>(m.size()), 0, 0);
  }

  // Reads until `last` says the indication ends the exchange, or `timeout` passes.
  std::vector<Indication> ReadUntil(int16_t client,
                                    const std::function<bool(const Indication&)>& last,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<Indication> got;
    std::vector<uint8_t> buffer(5000);
    WaitUntil(
        [&] {
          const int16_t n = Lib().ReadMessage(client, reinterpret_cast<char*>(buffer.data()),
                                              static_cast<int16_t>(buffer.size()), 0);
          if (n <= 0) return false;
          got.push_back(Parse(buffer.data(), n, false));
          return last(got.back());
        },
        timeout);
    return got;
  }

  static bool IsAnswerOrError(const Indication& i) {
    return (i.indication == kActual) || i.indication == kRxError ||
           (i.indication == kConfirm && !i.data.empty() && i.data[0] != 0);
  }

  std::unique_ptr<SimulatedSystem> system_;
  std::vector<std::unique_ptr<sim::SimEcu>> ecus_;
};

// ---- Reading the VIN and the DTCs -------------------------------------------------------------

TEST_F(Iso15765, ReadsVinAndDtcsOfEcusOn11And29BitIdentifiers) {
  for (const EcuSpec& e : {kEcu11, kEcu29}) {
    SCOPED_TRACE(e.name);
    sim::SimEcu& ecu = AddEcu(e);
    const std::string vin = std::string("1ZELVIN") + (e.type == kExtended ? "29" : "11") + "ABCDEFGH";
    ecu.Uds().SetDid(0xF190, Bytes(vin.begin(), vin.end()));
    ecu.Uds().SetDtcs({{0x012345, 0x2F}, {0xC10100, 0x08}, {0x0A0B0C, 0x00}});
    const int16_t client = ConnectTo(e);
    ASSERT_TRUE(client >= 0 && client <= 15) << "connect answered " << client;

    ASSERT_EQ(Send(client, e, {0x22, 0xF1, 0x90}), 0);
    std::vector<Indication> got = ReadUntil(client, IsAnswerOrError);
    // The send's confirmation, the First Frame indication, then the whole answer.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].indication, kConfirm);
    EXPECT_EQ(got[0].id, e.request);
    EXPECT_EQ(got[0].data, Bytes{0});
    EXPECT_EQ(got[1].indication, kFirstFrame);
    EXPECT_EQ(got[1].id, e.response);
    EXPECT_EQ(got[2].indication, kActual);
    EXPECT_EQ(got[2].type, e.type);
    EXPECT_EQ(got[2].id, e.response);
    Bytes expected{0x62, 0xF1, 0x90};
    expected.insert(expected.end(), vin.begin(), vin.end());
    EXPECT_EQ(got[2].data, expected) << Text(got[2].data);

    // reportDTCByStatusMask 0xFF: the two DTCs with a status bit, byte for byte.
    ASSERT_EQ(Send(client, e, {0x19, 0x02, 0xFF}), 0);
    got = ReadUntil(client, IsAnswerOrError);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().indication, kActual);
    EXPECT_EQ(got.back().data, (Bytes{0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F, 0xC1, 0x01,
                                      0x00, 0x08}));

    // A single-frame answer, and the negative response of an unknown service.
    ASSERT_EQ(Send(client, e, {0x10, 0x03}), 0);
    got = ReadUntil(client, IsAnswerOrError);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().data, (Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
    ASSERT_EQ(Send(client, e, {0x85, 0x02}), 0);
    got = ReadUntil(client, IsAnswerOrError);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().data, (Bytes{0x7F, 0x85, 0x11}));
    EXPECT_EQ(Lib().ClientDisconnect(client), 0);
    ecus_.clear();
  }
}

// ---- The ECU's own Flow Control, seen on the bus ---------------------------------------------------

TEST_F(Iso15765, LongRequestFollowsTheEcusBlockSizeAndSeparationTime) {
  sim::SimEcu& ecu = AddEcu(kEcu11);
  ecu.SetFlowControl(2, 5);  // BS 2, STmin 5 ms
  const int16_t client = ConnectTo(kEcu11);
  ASSERT_TRUE(client >= 0 && client <= 15) << "connect answered " << client;
  // ReadDataByIdentifier of F190 40 times: an 81-byte request (FF + 11 CFs), and an answer of
  // 40 x 20 bytes.
  Bytes request{0x22};
  for (int i = 0; i < 40; ++i) request.insert(request.end(), {0xF1, 0x90});
  ASSERT_EQ(Send(client, kEcu11, request), 0);
  const std::vector<Indication> got = ReadUntil(client, IsAnswerOrError);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().indication, kActual);
  EXPECT_EQ(got.back().data.size(), 1u + 40 * 19);

  ASSERT_EQ(ecu.Requests().size(), 1u);
  EXPECT_EQ(ecu.Requests()[0], request);
  // On the bus: FF, then CFs two by two; within a block CFs at least 5 ms apart, and each
  // block starts only after the ECU's Flow Control (the ECU answered every second CF).
  // (The tester's Flow Controls for the long answer travel on the same identifier.)
  std::vector<sim::SimEcu::Seen> seen = ecu.SeenFrames();
  std::erase_if(seen, [](const sim::SimEcu::Seen& f) { return f.data[0] >> 4 == 3; });
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[0].data[0] >> 4, 1);
  int consecutive = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].data[0], 0x20 | (i & 0x0F)) << "frame " << i;
    ++consecutive;
    if (consecutive % 2 == 0) {
      EXPECT_GE(seen[i].atUs - seen[i - 1].atUs, 5000u) << "CF " << consecutive;
    }
  }
}

// ---- The longest messages, both ways -----------------------------------------------------------------

TEST_F(Iso15765, MessagesOf4095BytesTravelBothWays) {
  sim::SimEcu& ecu = AddEcu(kEcu29);
  Bytes big(4092);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
  ecu.Uds().SetDid(0x0102, big);
  const int16_t client = ConnectTo(kEcu29);
  ASSERT_TRUE(client >= 0 && client <= 15) << "connect answered " << client;

  // A transfer of 586 frames keeps the line busy for most of a second. On a machine loaded
  // far beyond its cores a stall can outlast an ISO-TP time-out (1000 ms): the transfer then
  // ends in its time-out indication, as it must, and is tried again (at most 3 times). Any
  // other outcome, and every byte of the message, is checked.
  auto exchange = [&](const Bytes& request) {
    std::vector<Indication> got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(Send(client, kEcu29, request), 0);
      got = ReadUntil(client, IsAnswerOrError, std::chrono::seconds(30));
      if (got.empty() || got.back().data.size() != 1) break;
      const uint8_t code = got.back().data[0];
      const bool timeOut = got.back().indication != kActual &&
                           (code == iso15765::kNTimeoutA || code == iso15765::kNTimeoutBs ||
                            code == iso15765::kNTimeoutCr);
      if (!timeOut) break;
    }
    return got;
  };

  std::vector<Indication> got = exchange({0x22, 0x01, 0x02});
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().indication, kActual)
      << "N_Result " << (got.back().data.empty() ? -1 : got.back().data[0]);
  Bytes expected{0x62, 0x01, 0x02};
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(got.back().data, expected);

  // 4095 bytes to the ECU: it takes them whole and answers "service not supported".
  Bytes request(4095);
  request[0] = 0x36;
  for (size_t i = 1; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
  got = exchange(request);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().data, (Bytes{0x7F, 0x36, 0x11}));
  ASSERT_FALSE(ecu.Requests().empty());
  EXPECT_EQ(ecu.Requests().back(), request);
}

// ---- Errors reach the application as indications -----------------------------------------------------

struct ErrorCase {
  const char* name;
  std::function<void(sim::SimEcu&)> fault;
  bool longRequest;        // segmented request (the tester sends, the ECU's FC matters)
  uint8_t indication;      // what ends the exchange
  uint8_t code;            // its N_Result
};

TEST_F(Iso15765, EveryIsoTpErrorEndsInItsIndication) {
  const ErrorCase cases[] = {
      {"a Consecutive Frame dropped", [](sim::SimEcu& e) { e.DropConsecutive(1); }, false,
       kRxError, 4},
      {"the last Consecutive Frame dropped", [](sim::SimEcu& e) { e.DropConsecutive(2); }, false,
       kRxError, 3},
      {"a wrong sequence number", [](sim::SimEcu& e) { e.WrongSequence(2); }, false, kRxError, 4},
      {"Consecutive Frames slower than N_Cr", [](sim::SimEcu& e) { e.SlowConsecutive(1500); },
       false, kRxError, 3},
      {"no Flow Control", [](sim::SimEcu& e) { e.NoFlowControl(); }, true, kConfirm, 2},
      {"Wait frames beyond the limit", [](sim::SimEcu& e) { e.WaitFrames(11); }, true, kConfirm,
       7},
      {"Flow Control overflow", [](sim::SimEcu& e) { e.Overflow(); }, true, kConfirm, 8},
  };
  sim::SimEcu& ecu = AddEcu(kEcu11);
  const int16_t client = ConnectTo(kEcu11);
  ASSERT_TRUE(client >= 0 && client <= 15) << "connect answered " << client;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(ecu);
    Bytes request{0x22, 0xF1, 0x90};
    if (c.longRequest) request.insert(request.end(), {0xF1, 0x90, 0xF1, 0x90, 0xF1, 0x90});
    ASSERT_EQ(Send(client, kEcu11, request), 0);
    const std::vector<Indication> got = ReadUntil(client, IsAnswerOrError);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().indication, c.indication);
    EXPECT_EQ(got.back().data, Bytes{c.code});
    // The engine is ready for the next exchange, and the ECU too.
    ASSERT_EQ(Send(client, kEcu11, {0x3E, 0x00}), 0);
    const std::vector<Indication> next = ReadUntil(client, [](const Indication& i) {
      return i.indication == kActual || i.indication == kRxError;
    });
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().data, (Bytes{0x7E, 0x00}));
  }

  // An ECU that never answers: the request is confirmed, and nothing else comes.
  ecu.SetSilent(true);
  ASSERT_EQ(Send(client, kEcu11, {0x22, 0xF1, 0x90}), 0);
  const std::vector<Indication> got =
      ReadUntil(client, IsAnswerOrError, std::chrono::milliseconds(1500));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].indication, kConfirm);
  EXPECT_EQ(got[0].data, Bytes{0});
}

// ---- Two ISO15765 clients, two ECUs, and a CAN client that sees the frames -----------------------

TEST_F(Iso15765, TwoClientsTalkToTwoEcusWhileACanClientSeesTheFrames) {
  AddEcu(kEcu11);
  AddEcu(kEcu29);
  const int16_t raw = Lib().ClientConnect(0, 1, "CAN", 0, 0, 0);
  ASSERT_TRUE(raw >= 0 && raw <= 15) << "connect answered " << raw;
  ASSERT_EQ(Command(raw, RP1210_Set_All_Filters_States_to_Pass, {}), 0);
  const int16_t a = ConnectTo(kEcu11);
  const int16_t b = ConnectTo(kEcu29, "ISO15765:Baud=250,Channel=1");
  ASSERT_TRUE(a >= 0 && a <= 15) << "connect answered " << a;
  ASSERT_TRUE(b >= 0 && b <= 15) << "connect answered " << b;

  std::vector<Indication> gotA;
  std::vector<Indication> gotB;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Send(a, kEcu11, {0x22, 0xF1, 0x90}), 0);
    ASSERT_EQ(Send(b, kEcu29, {0x22, 0xF1, 0x90}), 0);
    std::thread readerB([&] { gotB = ReadUntil(b, IsAnswerOrError); });
    gotA = ReadUntil(a, IsAnswerOrError);
    readerB.join();
    ASSERT_FALSE(gotA.empty());
    ASSERT_FALSE(gotB.empty());
    EXPECT_EQ(gotA.back().id, kEcu11.response);
    EXPECT_EQ(gotB.back().id, kEcu29.response);
    EXPECT_EQ(Text(gotA.back().data).substr(3), "ZELSIM0ECU0000001");
    EXPECT_EQ(Text(gotB.back().data).substr(3), "ZELSIM0ECU0000001");
    // Neither saw the other's traffic.
    for (const Indication& i : gotA) EXPECT_NE(i.id, kEcu29.response);
    for (const Indication& i : gotB) EXPECT_NE(i.id, kEcu11.response);
  }

  // The CAN client saw the raw frames: the requests the engine sent, the ECUs' First Frames
  // and the engine's Flow Controls.
  bool request11 = false, first11 = false, flow29 = false, first29 = false;
  std::vector<uint8_t> buffer(64);
  WaitUntil([&] {
    const int16_t n =
        Lib().ReadMessage(raw, reinterpret_cast<char*>(buffer.data()), 64, 0);
    if (n > 4) {
      const uint8_t* m = buffer.data() + 4;
      if (m[0] == 0 && n >= 7) {
        const uint32_t id = uint32_t{m[1]} << 8 | m[2];
        request11 = request11 || (id == 0x7E0 && m[3] == 0x03 && m[4] == 0x22);
        first11 = first11 || (id == 0x7E8 && m[3] == 0x10 && m[4] == 0x14);
      } else if (m[0] == 1 && n >= 9) {
        const uint32_t id = uint32_t{m[1]} << 24 | uint32_t{m[2]} << 16 | uint32_t{m[3]} << 8 | m[4];
        flow29 = flow29 || (id == 0x18DA00F1 && m[5] == 0x30);
        first29 = first29 || (id == 0x18DAF100 && m[5] == 0x10);
      }
    }
    return request11 && first11 && flow29 && first29;
  });
  EXPECT_TRUE(request11);
  EXPECT_TRUE(first11);
  EXPECT_TRUE(flow29);
  EXPECT_TRUE(first29);
}

// ---- What is refused --------------------------------------------------------------------------------

TEST_F(Iso15765, RefusedStringsAndCommands) {
  struct Refused {
    const char* protocol;
    int16_t code;
  };
  for (const Refused& r : {Refused{"ISO15765:Baud=800", 454}, Refused{"ISO15765:Channel=2", 134},
                           Refused{"iso15765", 136}, Refused{"ISO15765:Baud=Fast", 136},
                           Refused{"ISO15765:", 136}}) {
    EXPECT_EQ(Lib().ClientConnect(0, 1, r.protocol, 0, 0, 0), r.code) << r.protocol;
  }

  const int16_t client = Lib().ClientConnect(0, 1, "ISO15765", 0, 0, 0);
  ASSERT_TRUE(client >= 0 && client <= 15) << "connect answered " << client;
  // J1939 and the CAN link exclude each other, for ISO15765 as for CAN.
  EXPECT_EQ(Lib().ClientConnect(0, 1, "J1939", 0, 0, 0), 441);

  Bytes fc = FlowControlEntry(kStandard, 0x7E8, 0x7E0);
  Bytes shortFc(fc.begin(), fc.end() - 1);
  Bytes badType = fc;
  badType[0] = 5;
  Bytes filter{0, 0, 0, 0x07, 0xFF, 0, 0, 0, 0x07, 0xE8, 0};
  Bytes shortFilter(filter.begin(), filter.end() - 1);
  Bytes inclusive{0}, exclusive{1};
  Bytes canFilter{0, 0, 0, 0x07, 0xFF, 0, 0, 0x07, 0xE8};
  struct Refusal {
    const char* what;
    int16_t number;
    Bytes data;
    int16_t answer;
  };
  const Refusal commands[] = {
      {"flow control", kSetFlowControl, fc, 0},
      {"flow control of 14 bytes", kSetFlowControl, shortFc, 200},
      {"flow control of CAN type 5", kSetFlowControl, badType, 200},
      {"clear flow control", 35, {}, 0},
      {"ISO15765 filter", kFilters, filter, 0},
      {"ISO15765 filter of 10 bytes", kFilters, shortFilter, 210},
      {"filter type inclusive", 32, inclusive, 0},
      {"filter type exclusive", 32, exclusive, 143},
      {"broadcast list", 33, {1}, 143},
      {"ISO15765 baud of the link", 38, {0, 5}, 0},
      {"ISO15765 baud the adapter cannot run", 38, {0, 2}, 454},
      {"CAN filter", RP1210_Set_Message_Filtering_For_CAN, canFilter, 227},
      {"CAN baud", RP1210_Set_CAN_Baud, {0, 5}, 227},
      {"the server's own pass-all", 516, {}, 144},
  };
  for (const Refusal& c : commands) EXPECT_EQ(Command(client, c.number, c.data), c.answer) << c.what;

  struct BadSend {
    const char* what;
    Bytes message;
    int16_t answer;
  };
  const BadSend sends[] = {
      {"5 bytes", {0, 0, 0, 7, 0xE0}, 200},
      {"CAN type 7", Message(7, 0x7E0, {0x3E, 0x00}), 200},
      {"4096 data bytes", Message(kStandard, 0x7E0, Bytes(4096, 0x11)), 211},
  };
  for (const BadSend& s : sends) {
    Bytes m = s.message;
    EXPECT_EQ(Lib().SendMessage(client, reinterpret_cast<char*>(m.data()),
                                static_cast<int16_t>(m.size()), 0, 0),
              s.answer)
        << s.what;
  }

  // A CAN client's numbers for ISO15765 stay 143.
  EXPECT_EQ(Lib().ClientDisconnect(client), 0);
  const int16_t can = Lib().ClientConnect(0, 1, "CAN", 0, 0, 0);
  ASSERT_TRUE(can >= 0 && can <= 15) << "connect answered " << can;
  EXPECT_EQ(Command(can, kSetFlowControl, fc), 143);
}

}  // namespace
}  // namespace zel::test

namespace zel::test {
namespace {

// ---- zelctl uds --------------------------------------------------------------------------------

TEST_F(Iso15765, ZelctlUdsPrintsDecodedAnswersAndNegativeResponsesByName) {
  AddEcu(kEcu11);
  AddEcu(kEcu29);
  struct Case {
    const char* arguments;
    int exitCode;
    const char* expected;  // a line of the output
  };
  const Case cases[] = {
      {"uds -t 10000 read-did F190", 0, "DID F190: 5A 45 4C 53 49 4D 30 45 43 55 30 30 30 30 30 30 31  "
                               "\"ZELSIM0ECU0000001\""},
      {"uds -t 10000 --tx 18DA00F1 --rx 18DAF100 dtcs", 0, "  C10100  status 08"},
      {"uds -t 10000 --tx 18DA00F1 --rx 18DAF100 dtcs --mask 20", 0, "DTCs (status availability FF): 1"},
      {"uds -t 10000 session 3", 0, "session 03: P2 50 ms, P2* 5000 ms"},
      {"uds -t 10000 tester-present", 0, "tester present: acknowledged"},
      {"uds -t 10000 read-did 1234", 1, "negative response to 22: requestOutOfRange (0x31)"},
      {"uds -t 10000 raw \"31 01 FF 00\"", 1, "negative response to 31: serviceNotSupported (0x11)"},
      {"uds --tx 7E1 --rx 7E9 -t 300 tester-present", 1, ""},
      {"uds --tx 7E0 --rx 18DAF100 tester-present", 2, ""},
  };
  for (const Case& c : cases) {
    int exitCode = -1;
    const std::string out = RunCommand("cd '" + system_->Prefix() + "' && '" + BinDirectory() +
                                           "/zelctl' " + c.arguments + " 2>/dev/null",
                                       &exitCode);
    EXPECT_EQ(exitCode, c.exitCode) << c.arguments << "\n" << out;
    if (c.expected[0] != '\0') {
      EXPECT_NE(out.find(std::string(c.expected) + "\n"), std::string::npos)
          << c.arguments << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace zel::test
