// The simulated J1939 bus: the transport protocol between two nodes (broadcast and
// connection, every size class), what the adapter hands its host of transfers that end early,
// the adapter's address claim against another node, and the ECU's settings and DM layout.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/link/frame_channel.h"
#include "server/link/message_catalogue.h"
#include "zelsim/j1939_ecu.h"
#include "zelsim/j1939_transport.h"
#include "zelsim/sim_adapter.h"

namespace zel::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Transport protocol between two nodes ---------------------------------------------------

struct TransferCase {
  size_t size;
  bool broadcast;
};

class TransportPair : public ::testing::TestWithParam<TransferCase> {};

// Frames go back and forth until both nodes are quiet; answers the messages `to` completed.
std::vector<J1939Message> Exchange(J1939Transport& from, J1939Transport& to,
                                   std::vector<J1939Frame> frames, size_t* framesOnBus) {
  std::vector<J1939Message> done;
  std::vector<J1939Message> ignored;
  *framesOnBus = 0;
  bool towardsReceiver = true;
  while (!frames.empty() && *framesOnBus < 10000) {
    *framesOnBus += frames.size();
    std::vector<J1939Frame> answers;
    for (const J1939Frame& f : frames) {
      EXPECT_TRUE(
          (towardsReceiver ? to : from).OnFrame(f, 0, answers, towardsReceiver ? done : ignored));
    }
    frames = std::move(answers);
    towardsReceiver = !towardsReceiver;
  }
  return done;
}

TEST_P(TransportPair, MessageArrivesWholeAndBothEndsForgetTheSession) {
  const TransferCase& c = GetParam();
  J1939Transport sender([](uint8_t a) { return a == 0x10; });
  J1939Transport receiver([](uint8_t a) { return a == 0x20; });
  J1939Message message;
  message.pgn = 0xFEDA;
  message.source = 0x10;
  message.destination = c.broadcast ? kGlobalAddress : 0x20;
  for (size_t i = 0; i < c.size; ++i) message.data.push_back(static_cast<uint8_t>(i * 7 + 1));

  std::vector<J1939Frame> frames;
  ASSERT_TRUE(sender.Send(message, 0, frames));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].pgn, kPgnTpCm);
  EXPECT_EQ(frames[0].data[0], c.broadcast ? 0x20 : 0x10);  // BAM or RTS
  size_t onBus = 0;
  const std::vector<J1939Message> done = Exchange(sender, receiver, frames, &onBus);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data, message.data);
  EXPECT_EQ(done[0].pgn, 0xFEDAu);
  EXPECT_EQ(done[0].source, 0x10);
  EXPECT_EQ(sender.OpenSessions(), 0u);
  EXPECT_EQ(receiver.OpenSessions(), 0u);
  const size_t packets = (c.size + 6) / 7;
  // Broadcast: BAM and the packets. Connection: RTS, a CTS per 16 packets, packets, EOM.
  EXPECT_EQ(onBus, c.broadcast ? 1 + packets : 1 + (packets + 15) / 16 + packets + 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransportPair,
                         ::testing::Values(TransferCase{9, true}, TransferCase{9, false},
                                           TransferCase{20, true}, TransferCase{20, false},
                                           TransferCase{1785, true}, TransferCase{1785, false}));

TEST(Transport, RefusesWhatCannotBeCarried) {
  J1939Transport node([](uint8_t) { return true; });
  std::vector<J1939Frame> out;
  J1939Message m;
  m.source = 1;
  m.destination = 2;
  m.data.assign(8, 0);  // one frame's worth: no transport
  EXPECT_FALSE(node.Send(m, 0, out));
  m.data.assign(1786, 0);
  EXPECT_FALSE(node.Send(m, 0, out));
  m.data.assign(100, 0);
  EXPECT_TRUE(node.Send(m, 0, out));
  EXPECT_FALSE(node.Send(m, 0, out));  // a connection to that node is still open
  // An RTS announcing more than 1785 bytes is aborted (reason 9).
  const uint8_t rts[8] = {0x10, 0xFA, 0x06, 0xFF, 0xFF, 0xDA, 0xFE, 0x00};  // 1786 bytes
  std::vector<J1939Message> done;
  out.clear();
  EXPECT_TRUE(node.OnFrame(J1939Frame::Make(kPgnTpCm, 7, 0x30, 0x40, rts, 8), 0, out, done));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data[0], 0xFF);
  EXPECT_EQ(out[0].data[1], 9);
  EXPECT_EQ(node.OpenSessions(), 1u);  // only the send above
}

// ---- The adapter's share of a transfer that ends early --------------------------------------

Bytes HostFrame(int32_t kind, uint16_t code, const Bytes& data = {}) {
  uint8_t body[kFrameBufferSize];
  std::memcpy(body, data.data(), data.size());
  int32_t length = static_cast<int32_t>(data.size());
  static J1708Sequence sequence;
  EXPECT_TRUE(EncodeMessage(kind, code, body, length, 0, sequence));
  uint8_t frame[kFrameCapacity];
  const size_t n = BuildFrame(body, static_cast<size_t>(length), frame, sizeof frame);
  return Bytes(frame, frame + n);
}

Bytes Body(SimAdapter& adapter, const Bytes& frame) {
  uint8_t answer[kFrameCapacity];
  const size_t n = adapter.Exchange(frame.data(), frame.size(), answer, sizeof answer);
  uint8_t unframed[kFrameBufferSize];
  const int32_t length = FrameChannel::Unframe(answer, static_cast<int32_t>(n), unframed);
  if (length < 1) return {};
  return Bytes(unframed, unframed + length - 1);
}

SimOptions RequestDriven() {
  SimOptions options;
  options.style = AnswerStyle::kRequestDriven;
  return options;
}

constexpr uint8_t kAdapterAddress = 0xF9;
constexpr uint8_t kPeer = 0x00;

// An adapter with its J1939 link open, passing everything, holding kAdapterAddress.
struct J1939Adapter {
  SimAdapter adapter{RequestDriven()};
  J1939Adapter() {
    EXPECT_EQ(Body(adapter, HostFrame(3, 0x08)), Bytes{0x06});
    EXPECT_EQ(Body(adapter, HostFrame(3, 0x80)), Bytes{0x06});  // all pass
    EXPECT_EQ(Body(adapter, HostFrame(3, 0x2A, {kAdapterAddress, 1, 2, 3, 4, 5, 6, 7, 0x80})),
              Bytes{0x06});
  }
  void FromPeer(const uint8_t (&data)[8], uint32_t pgn = kPgnTpCm) {
    adapter.Receive(J1939Frame::Make(pgn, 7, kPeer, kAdapterAddress, data, 8).ToBus());
  }
  // The adapter's transport frames on the bus, control byte of each TP.CM.
  Bytes ControlBytesSent() const {
    Bytes out;
    for (const J1939Frame& f : adapter.J1939SentFrames()) {
      if (f.pgn == kPgnTpCm && f.destination == kPeer) out.push_back(f.data[0]);
    }
    return out;
  }
};

enum class Ending { kCompleted, kSenderAborts, kSenderFallsSilent, kPacketOutOfOrder };

class EarlyEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(EarlyEnd, DeliversOnlyACompletedMessageAndKeepsNoSession) {
  const Ending ending = GetParam();
  J1939Adapter a;
  const uint64_t before = a.adapter.Stats().trafficRecords;
  a.adapter.Tick(1000);
  // 20 bytes of PGN FEDA in three packets, to the adapter's address.
  a.FromPeer({0x10, 20, 0, 3, 0xFF, 0xDA, 0xFE, 0x00});
  EXPECT_EQ(a.ControlBytesSent(), Bytes{0x11});  // CTS
  a.FromPeer({1, 1, 2, 3, 4, 5, 6, 7}, kPgnTpDt);
  switch (ending) {
    case Ending::kCompleted:
      a.FromPeer({2, 8, 9, 10, 11, 12, 13, 14}, kPgnTpDt);
      a.FromPeer({3, 15, 16, 17, 18, 19, 20, 0xFF}, kPgnTpDt);
      EXPECT_EQ(a.ControlBytesSent(), (Bytes{0x11, 0x13}));  // EOM
      break;
    case Ending::kSenderAborts:
      a.FromPeer({0xFF, 2, 0xFF, 0xFF, 0xFF, 0xDA, 0xFE, 0x00});
      EXPECT_EQ(a.ControlBytesSent(), Bytes{0x11});
      break;
    case Ending::kSenderFallsSilent:
      a.adapter.Tick(1000 + 749);
      EXPECT_EQ(a.adapter.J1939Sessions(), 1u);
      a.adapter.Tick(1000 + 750);
      EXPECT_EQ(a.ControlBytesSent(), (Bytes{0x11, 0xFF}));  // abort: time-out
      break;
    case Ending::kPacketOutOfOrder:
      a.FromPeer({3, 15, 16, 17, 18, 19, 20, 0xFF}, kPgnTpDt);
      EXPECT_EQ(a.ControlBytesSent(), (Bytes{0x11, 0xFF}));  // abort: bad sequence
      break;
  }
  const bool whole = ending == Ending::kCompleted;
  EXPECT_EQ(a.adapter.Stats().trafficRecords - before, whole ? 1u : 0u);
  EXPECT_EQ(a.adapter.J1939TransportCounters().received, whole ? 1u : 0u);
  EXPECT_EQ(a.adapter.J1939TransportCounters().aborted, whole ? 0u : 1u);
  EXPECT_EQ(a.adapter.J1939Sessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, EarlyEnd,
                         ::testing::Values(Ending::kCompleted, Ending::kSenderAborts,
                                           Ending::kSenderFallsSilent, Ending::kPacketOutOfOrder));

// ---- Address claim on the bus ---------------------------------------------------------------

struct ClaimCase {
  const char* what;
  uint64_t contenderName;
  bool adapterKeeps;
};

class BusClaim : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(BusClaim, LowerNameKeepsTheAddress) {
  const ClaimCase& c = GetParam();
  SimAdapter adapter{RequestDriven()};
  adapter.AddJ1939Contender(0x22, c.contenderName);
  adapter.Tick(10);  // the contender announces itself
  ASSERT_EQ(Body(adapter, HostFrame(3, 0x08)), Bytes{0x06});
  // The client's NAME: 0x0000000000000500 (bytes least significant first).
  const Bytes name = {0, 5, 0, 0, 0, 0, 0, 0};
  Bytes claim = {0x22};
  claim.insert(claim.end(), name.begin(), name.end());
  const Bytes answer = Body(adapter, HostFrame(3, 0x2A, claim));
  EXPECT_EQ(answer, c.adapterKeeps ? Bytes{0x06} : (Bytes{0x06, 0x2A, 0x22})) << c.what;

  // On the bus: the adapter's claim with the client's NAME, and cannot-claim when it lost.
  std::vector<J1939Frame> sent = adapter.J1939SentFrames();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].pgn, kPgnAddressClaim);
  EXPECT_EQ(sent[0].source, 0x22);
  EXPECT_EQ(Bytes(sent[0].data, sent[0].data + 8), name);
  ASSERT_EQ(sent.size(), c.adapterKeeps ? 1u : 2u);
  if (!c.adapterKeeps) {
    EXPECT_EQ(sent[1].source, kNullAddress);
  }

  // A request for the address claim to all is answered for the address while it holds it.
  const uint8_t request[3] = {0x00, 0xEE, 0x00};
  adapter.Receive(J1939Frame::Make(kPgnRequest, 6, 0x31, kGlobalAddress, request, 3).ToBus());
  sent = adapter.J1939SentFrames();
  ASSERT_EQ(sent.size(), 2u);  // the answer, or nothing more after the cannot-claim
  EXPECT_EQ(sent.back().pgn, kPgnAddressClaim);
  EXPECT_EQ(sent.back().source, c.adapterKeeps ? 0x22 : kNullAddress);
}

INSTANTIATE_TEST_SUITE_P(Names, BusClaim,
                         ::testing::Values(ClaimCase{"contender's NAME lower", 0x400, false},
                                           ClaimCase{"contender's NAME higher", 0x600, true}));

TEST(BusClaim, LaterClaimWithLowerNameIsReportedLost) {
  SimAdapter adapter;  // streaming: reports go out on their own
  uint8_t frame[kFrameCapacity];
  adapter.FromHost(HostFrame(3, 0x08).data(), HostFrame(3, 0x08).size());
  const Bytes claim = HostFrame(3, 0x2A, {0x22, 0, 5, 0, 0, 0, 0, 0, 0});
  adapter.FromHost(claim.data(), claim.size());
  while (adapter.TakeToHost(frame, sizeof frame) > 0) {
  }
  const uint8_t lower[8] = {0, 4, 0, 0, 0, 0, 0, 0};
  adapter.Receive(J1939Frame::Make(kPgnAddressClaim, 6, 0x22, kGlobalAddress, lower, 8).ToBus());
  bool reported = false;
  for (size_t n; (n = adapter.TakeToHost(frame, sizeof frame)) > 0;) {
    uint8_t body[kFrameBufferSize];
    const int32_t length = FrameChannel::Unframe(frame, static_cast<int32_t>(n), body);
    reported = reported || (length == 3 && body[0] == 0x2C && body[1] == 0x22);
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(adapter.J1939SentFrames().back().source, kNullAddress);  // cannot claim
}

// ---- ECU settings and DM layout -------------------------------------------------------------

TEST(J1939EcuSettings, CommandLineForm) {
  J1939EcuConfig config;
  std::string error;
  ASSERT_TRUE(
      ParseJ1939Ecu("3D,name=A00000000000123,vin=1ZEL,comp=Z*M*S*U,soft=1.0*2.1,"
                    "dm1=100:1:3/524287:31:126,dm2=110:0:1,lamps=44",
                    config, error))
      << error;
  EXPECT_EQ(config.address, 0x3D);
  EXPECT_EQ(config.name, 0xA00000000000123u);
  EXPECT_EQ(config.vin, "1ZEL");
  ASSERT_EQ(config.dm1.size(), 2u);
  EXPECT_EQ(config.dm1[1].spn, 524287u);
  EXPECT_EQ(config.dm1[1].fmi, 31);
  EXPECT_EQ(config.dm1[1].oc, 126);
  EXPECT_EQ(config.lamps, 0x44);
  for (const char* bad : {"", "FE", "00,dm1=100:1", "00,dm1=524288:1:1", "00,dm1=1:32:1",
                          "00,lamps=100", "00,colour=red", "00,vin"}) {
    EXPECT_FALSE(ParseJ1939Ecu(bad, config, error)) << bad;
  }
}

TEST(J1939EcuSettings, DiagnosticMessageLayout) {
  // SPN 524287 (7FFFF), FMI 31, OC 126: FF FF FF 7E; SPN 100, FMI 1, OC 3: 64 00 01 03.
  EXPECT_EQ(DiagnosticMessage(0x44, {{100, 1, 3}}),
            (Bytes{0x44, 0xFF, 0x64, 0x00, 0x01, 0x03, 0xFF, 0xFF}));
  EXPECT_EQ(DiagnosticMessage(0x00, {{524287, 31, 126}, {100, 1, 3}}),
            (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E, 0x64, 0x00, 0x01, 0x03}));
  EXPECT_EQ(DiagnosticMessage(0x00, {}), (Bytes{0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace zel::sim
