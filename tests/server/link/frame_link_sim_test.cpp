// The frame layer against the simulated adapter, through an in-process port: every request
// the server relies on is answered, transmits reach the bus and are confirmed in order,
// received traffic arrives decoded, the shared J1939 capture replays intact, and the
// adapter's faults reach the controller as the frame layer promises.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/link/frame_link.h"
#include "server/link/link_test_support.h"
#include "support/child_process.h"
#include "zelsim/j1939_capture_expectation.h"

namespace zel {
namespace {

using test::Bytes;
using test::Hex;
using test::Record;

// Each of the four information areas gets distinct bytes (area × 32 + i), so a reply copied from
// the wrong area, or shifted within one, fails the comparison in
// AnswersEveryRequestTheServerReliesOn.
sim::AdapterIdentity TestIdentity() {
  sim::AdapterIdentity identity;
  for (int area = 0; area < 4; ++area) {
    for (int i = 0; i < 32; ++i) identity.info[area][i] = static_cast<uint8_t>(area * 32 + i);
  }
  return identity;
}

class FrameLinkSimTest : public ::testing::Test {
 protected:
  // `byteByByte` makes the in-process port pass the link's writes to the adapter one byte at a
  // time. Members are built in declaration order, so the adapter and factory exist before `link`
  // opens its port.
  explicit FrameLinkSimTest(bool byteByByte = false)
      : adapter(sim::SimOptions{}, TestIdentity()),
        factory(adapter, byteByByte),
        link(sink, state, &j1708Mode, "COM1", factory) {}

  // Waits until `count` records have arrived; answers them all.
  std::vector<Record> WaitRecords(size_t count) {
    // Gives up after 20 s and returns whatever has arrived, which may be fewer or more than
    // `count`; callers check the size themselves.
    test::WaitUntil([&] { return sink.Count() >= count; }, std::chrono::seconds(20));
    return sink.Take();
  }

  // Opens a link kind with code 0x08. An answer of 1 is the adapter's acknowledgement, as in the
  // scripted tests. The call also turns reply mode on.
  void Open(int32_t kind, const Bytes& data = {}) {
    ASSERT_EQ(link.Transact(kind, 0x08, const_cast<uint8_t*>(data.data()),
                            static_cast<int32_t>(data.size()), 0),
              1);
  }
  void PassAll(int32_t kind) { ASSERT_EQ(link.Transact(kind, 0x80, nullptr, 0, 0), 1); }
  // Until this is called, frames the adapter sends on its own would be read by Transact instead of
  // reaching the sink.
  void EndReplyMode() {
    uint8_t reply[10];
    EXPECT_EQ(link.Transact(1, 5, reply, 10), 0);
  }

  uint8_t j1708Mode = 0;
  sim::SimAdapter adapter;
  test::SimPortFactory factory;
  test::RecordingSink sink;
  AdapterLinkState state;
  FrameLink link;
};

TEST_F(FrameLinkSimTest, AnswersEveryRequestTheServerReliesOn) {
  ASSERT_EQ(link.OpenStatus(), PortStatus::kOpen);
  Bytes area[4];
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 32; ++i) area[a].push_back(static_cast<uint8_t>(a * 32 + i));
  }
  struct Case {
    const char* what;
    int32_t kind;
    uint16_t code;
    Bytes data;
    int32_t result;
    Bytes answer;
  } cases[] = {
      {"adapter status", 1, 2, {}, 7, Hex("00 01 04 02 1A 03 01")},
      {"bus status", 1, 0x11, {}, 1, Hex("31")},
      {"command 512 reply",
       1,
       0x13,
       {},
       16,
       Bytes{'Z', 'E', 'L', 'S', 'I', 'M', ' ', '0', '0', '0', '0', '0', '0', '0', '0', '1'}},
      {"32-bit serial number", 1, 0x18, {}, 4, Hex("00 12 AB FF")},
      {"date serial number",
       1,
       0x1A,
       {},
       10,
       Bytes{'2', '0', '2', '4', '0', '6', '1', '1', '0', '7'}},
      {"J1708 information", 2, 0x34, {}, 32, area[0]},
      {"J1939 information", 3, 0x24, {}, 32, area[1]},
      {"Kind4 information", 4, 0x44, {}, 32, area[2]},
      {"CAN information", 5, 0x65, {}, 32, area[3]},
      {"CAN open (29-bit) with bit timing", 7, 0x08, Hex("01 1C"), 1, {}},
      {"CAN open (11-bit)", 8, 0x08, Hex("01 1C"), 1, {}},
      {"CAN bit timing", 5, 0x6B, {}, 2, Hex("01 1C")},
      {"CAN filter pass all", 5, 0x80, {}, 1, {}},
      {"CAN close", 7, 0x90, {}, 1, {}},
      {"J1939 open", 3, 0x08, {}, 1, {}},
      {"J1939 packetizing", 3, 0x28, Hex("01"), 1, {}},
      {"J1939 filter entries", 3, 0x82, Hex("01 00 EF 00 00 00 00 01 00 F0 00 00 00 00"), 1, {}},
      {"J1939 address report", 3, 0x2D, Hex("80"), 1, Hex("80")},
      {"J1708 open", 2, 0x08, {}, 1, {}},
      {"J1708 discard all", 2, 0x81, {}, 1, {}},
      {"J1708 filter set", 2, 0x83, Hex("80 81 82"), 1, {}},
      {"adapter status with links open", 1, 2, {}, 7, Hex("41 01 04 02 1A 03 01")},
      {"download mode", 1, 0x0F, {}, 3, Hex("10 00 F0")},
      {"firmware record", 1, 4, Hex("02 00 10 00 AA BB 89"), 1, {}},
      {"boot record", 1, 23, Hex("00 00 00 01 FF"), 1, {}},
  };
  // Requests run in order on one adapter, so later cases see the state earlier ones left behind.
  // After J1708 and J1939 are opened, the first status byte changes from 00 to 41.
  for (const Case& c : cases) {
    uint8_t buffer[64] = {};
    std::memcpy(buffer, c.data.data(), c.data.size());
    const int32_t result =
        link.Transact(c.kind, c.code, buffer, static_cast<int32_t>(c.data.size()), 64);
    EXPECT_EQ(result, c.result) << c.what;
    // Answers longer than one byte are checked over the whole returned length. For
    // acknowledgements the expected bytes are compared in place, as with the 0x2D case, whose
    // answer equals the byte it sent.
    if (result > 1) {
      EXPECT_EQ(Bytes(buffer, buffer + result), c.answer) << c.what;
    } else if (!c.answer.empty()) {
      EXPECT_EQ(Bytes(buffer, buffer + c.answer.size()), c.answer) << c.what;
    }
  }
  const auto snapshot = adapter.Snapshot();
  EXPECT_TRUE(snapshot.downloadMode);
  // Codes 4 and 23 each count as a firmware record, which makes 2.
  EXPECT_EQ(snapshot.firmwareRecords, 2u);
  EXPECT_TRUE(snapshot.j1939Packetizing);
  // The 14 bytes sent with 0x82 hold two J1939 entries, and the three bytes sent with 0x83 make
  // three J1708 entries.
  EXPECT_EQ(snapshot.filters[1].entries, 2u);
  EXPECT_EQ(snapshot.filters[0].entries, 3u);
  EndReplyMode();
  EXPECT_TRUE(sink.Take().empty());  // everything went to Transact
}

// Without reply mode, each answer comes back as a record with its own type (0x03, 0x12, 0x0A), not
// the request code; code 5 is answered by a 0x0A record.
TEST_F(FrameLinkSimTest, AnswersOutsideReplyModeReachTheSink) {
  ASSERT_TRUE(link.Send(1, 2, nullptr, 0));
  ASSERT_TRUE(link.Send(1, 0x11, nullptr, 0));
  ASSERT_TRUE(link.Send(1, 5, nullptr, 0));
  const auto records = WaitRecords(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Record{1, 0x03, Hex("00 01 04 02 1A 03 01"), true}));
  EXPECT_EQ(records[1], (Record{1, 0x12, Hex("31"), true}));
  EXPECT_EQ(records[2], (Record{1, 0x0A, {}, true}));
}

TEST_F(FrameLinkSimTest, TransmitsReachTheBusAndAreConfirmedInOrder) {
  Open(2);
  Open(3);
  EndReplyMode();

  Bytes longJ1939 = Hex("00 EF 00 06 F9 17");  // 1785 data bytes: length beyond 8 bits
  for (int i = 0; i < 1782; ++i) longJ1939.push_back(static_cast<uint8_t>(i * 7));
  longJ1939.insert(longJ1939.end(), {0x44, 0x44, 0x44});  // and trailing repeats
  struct Sent {
    int32_t kind;
    uint16_t code;
    Bytes message;          // the client's message
    sim::BusMessage onBus;  // what the bus must carry
  };
  const Bytes j1939a = Hex("00 EF 00 06 F9 17 11 22 33 44 FF FF FF FF");
  const Bytes j1939b = Hex("00 FE 00 03 00 FF 55 55 55 55 55 55 55 55");
  std::vector<Sent> sent = {
      {2, 0x30, Hex("03 80 01 02 03"), sim::BusMessage::J1708(Hex("80 01 02 03").data(), 4)},
      {3, 0x20, j1939a, {}},
      {3, 0x20, j1939b, {}},
      {2, 0x30, Hex("07 AC 10 10 10"), sim::BusMessage::J1708(Hex("AC 10 10 10").data(), 4)},
      {3, 0x20, longJ1939, {}},
  };
  // The J1939 messages are expected on the bus exactly as the client gave them, header included.
  // The J1708 messages are expected without their first byte.
  for (Sent& s : sent) {
    if (s.kind == 3) {
      s.onBus.protocol = sim::BusProtocol::kJ1939;
      s.onBus.length = static_cast<uint16_t>(s.message.size());
      std::memcpy(s.onBus.bytes, s.message.data(), s.message.size());
    }
  }
  for (const Sent& s : sent) {
    ASSERT_TRUE(
        link.Send(s.kind, s.code, s.message.data(), static_cast<int32_t>(s.message.size())));
  }
  const auto records = WaitRecords(sent.size());
  ASSERT_EQ(records.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(records[i].type, 0x15) << i;
    // The second payload byte of a confirmation (type 0x15) is the code of the send it confirms.
    EXPECT_EQ(records[i].payload[1], sent[i].code) << i;  // confirmations in sending order
  }
  const auto log = adapter.Transmitted();
  ASSERT_EQ(log.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(log[i].message == sent[i].onBus) << i;
    EXPECT_TRUE(log[i].wellFormed) << i;
    EXPECT_TRUE(log[i].linkOpen) << i;
  }
  // A fresh link state numbers the J1708 transmits from 0.
  EXPECT_EQ(log[0].sequence, 0);
  EXPECT_EQ(log[3].sequence, 1);
  EXPECT_EQ(state.j1708Sequence.Peek(), 2);
}

// The caller's first byte marks an extended identifier and the identifier follows most significant
// byte first: 18 FE F1 00 gives 0x18FEF100, and 07 23 gives 0x723.
TEST_F(FrameLinkSimTest, CanTransmitsCarryTheirIdentifiers) {
  Open(7, Hex("01 1C"));
  Open(8, Hex("01 1C"));
  EndReplyMode();
  const Bytes extended = Hex("01 18 FE F1 00 01 02 03 04 05 06 07 08");
  const Bytes standard = Hex("00 07 23 AA BB");
  ASSERT_TRUE(link.Send(7, 0x60, extended.data(), static_cast<int32_t>(extended.size())));
  ASSERT_TRUE(link.Send(8, 0x61, standard.data(), static_cast<int32_t>(standard.size())));
  ASSERT_EQ(WaitRecords(2).size(), 2u);
  const auto log = adapter.Transmitted();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].message ==
              sim::BusMessage::Can(true, 0x18FEF100, Hex("01 02 03 04 05 06 07 08").data(), 8));
  EXPECT_TRUE(log[1].message == sim::BusMessage::Can(false, 0x723, Hex("AA BB").data(), 2));
}

// Each case changes `j1708Mode` before the adapter receives, so the decoder reads the current mode
// for each record.
TEST_F(FrameLinkSimTest, ReceivedTrafficArrivesDecoded) {
  Open(2);
  Open(3);
  PassAll(2);
  PassAll(3);
  EndReplyMode();
  // In the 29-bit case, identifier 0x0CF00400 gives priority 3 (top three bits), PGN 0xF004 and
  // source 00. The PDU format F0 is at least 240, so the destination is 255 and the record opens
  // "04 F0 00 03 00 FF".
  struct Case {
    const char* what;
    uint8_t j1708Mode;
    sim::BusMessage message;
    Record expected;
  } cases[] = {
      {"J1708, checksum appended",
       0,
       sim::BusMessage::J1708(Hex("80 54 00 00 00").data(), 5),
       {2, 0x30, Hex("80 54 00 00 00 2C"), true}},
      {"J1708 raw mode, same payload",
       1,
       sim::BusMessage::J1708(Hex("80 54 00").data(), 3),
       {2, 0x30, Hex("80 54 00 2C"), true}},
      {"J1939 with trailing repeats",
       0,
       sim::BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, Hex("FF 10 10 10 FF FF FF FF").data(), 8),
       {3, 0x20, Hex("F1 FE 00 06 00 FF FF 10 10 10 FF FF FF FF"), true}},
      {"J1939 from a 29-bit CAN frame",
       0,
       sim::BusMessage::Can(true, 0x0CF00400, Hex("F1 9F 7D 00 00 00 F6 7D").data(), 8),
       {3, 0x20, Hex("04 F0 00 03 00 FF F1 9F 7D 00 00 00 F6 7D"), true}},
  };
  for (const Case& c : cases) {
    j1708Mode = c.j1708Mode;
    adapter.Receive(c.message);
    const auto records = WaitRecords(1);
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0], c.expected) << c.what;
  }
}

// CAN records carry the extended flag, then the identifier least significant byte first (4 bytes
// extended, 2 standard), then the data: 0x723 becomes 00 23 07. Type 0x61 marks a standard frame
// and kind 5 is the link that was opened and passed.
TEST_F(FrameLinkSimTest, CanTrafficKeepsTheAdaptersIdentifierOrder) {
  Open(7, Hex("01 1C"));
  Open(5, Hex("01 1C"));
  PassAll(5);
  EndReplyMode();
  adapter.Receive(sim::BusMessage::Can(true, 0x18FEF100, Hex("01 01 01 01").data(), 4));
  adapter.Receive(sim::BusMessage::Can(false, 0x723, Hex("AA").data(), 1));
  adapter.Receive(sim::BusMessage::Can(false, 0x000, nullptr, 0));
  const auto records = WaitRecords(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].payload, Hex("01 00 F1 FE 18 01 01 01 01"));
  EXPECT_EQ(records[1].payload, Hex("00 23 07 AA"));
  EXPECT_EQ(records[2].payload, Hex("00 00 00"));
  EXPECT_EQ(records[0].kind, 5);
  EXPECT_EQ(records[1].type, 0x61);
}

// The J1939 message a 29-bit frame of the capture stands for, worked out here on its own:
// PGN least significant byte first, priority, source, destination (255 for PDU2).
class CaptureReplayTest : public FrameLinkSimTest {
 protected:
  // Needs the shared capture file. The size check stops a short or truncated file from passing the
  // replay tests with little traffic.
  void SetUp() override {
    const std::string path = std::string(ZEL_SHARED_DATA_DIR) + "/j1939/j1939_840.candump.log";
    ASSERT_TRUE(sim::LoadCandump(path, capture)) << path;
    ASSERT_GT(capture.frames.size(), 2000u);
  }
  sim::CandumpLog capture;
};

TEST_F(CaptureReplayTest, EveryFrameArrivesIntactThroughTheJ1939Link) {
  Open(3);
  PassAll(3);
  EndReplyMode();
  size_t whole = 0;
  // `whole` reports how many multi-frame messages the expectation put together; the capture must
  // contain exactly one.
  const auto expected = test::ExpectedJ1939Messages(capture.frames, &whole);
  ASSERT_EQ(whole, 1u);  // the capture's one broadcast, handed up as one message
  // Replays at speed 0 and is driven by the single Tick here rather than by the adapter's own
  // thread.
  adapter.Replay(capture.frames, 0, 0);
  adapter.Tick(0);
  const auto records = WaitRecords(expected.size());
  ASSERT_EQ(records.size(), expected.size());
  for (size_t next = 0; next < records.size(); ++next) {
    const Record& r = records[next];
    ASSERT_EQ(r.type, 0x20) << next;
    ASSERT_EQ(r.kind, 3) << next;
    ASSERT_EQ(r.payload, expected[next]) << "message " << next;
  }
  EXPECT_TRUE(records.back().last);
  const auto stats = adapter.Stats();
  EXPECT_EQ(stats.trafficRecords, expected.size());
  EXPECT_EQ(stats.trafficDropped, 0u);
  EXPECT_GT(stats.batchFramesToHost, 0u);
  // Fewer batch frames than records proves several records travelled in one frame.
  EXPECT_LT(stats.batchFramesToHost, expected.size());  // records shared batch frames
}

TEST_F(CaptureReplayTest, EveryFrameArrivesIntactThroughTheCanLink) {
  Open(7, Hex("01 1C"));
  Open(5, Hex("01 1C"));
  PassAll(5);
  EndReplyMode();
  adapter.Replay(capture.frames, 0, 0);
  adapter.Tick(0);
  const auto records = WaitRecords(capture.frames.size());
  ASSERT_EQ(records.size(), capture.frames.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& f = capture.frames[i];
    // The expected payload is rebuilt from each captured frame in the CAN record layout shown in
    // CanTrafficKeepsTheAdaptersIdentifierOrder.
    Bytes expected = {static_cast<uint8_t>(f.extended ? 1 : 0)};
    for (int b = 0; b < (f.extended ? 4 : 2); ++b) {
      expected.push_back(static_cast<uint8_t>(f.id >> (8 * b)));
    }
    expected.insert(expected.end(), f.data, f.data + f.length);
    ASSERT_EQ(records[i].payload, expected) << "frame " << i;
  }
}

TEST_F(CaptureReplayTest, TimedReplayOnTheAdaptersOwnThreadArrivesIntact) {
  Open(7, Hex("01 1C"));
  Open(5, Hex("01 1C"));
  PassAll(5);
  EndReplyMode();
  // The capture spans about 4 s; at 40 times its speed the bus thread trickles it out in
  // many small batches while the port takes them.
  adapter.Replay(capture.frames, 40, sim::SimAdapter::NowMs());
  adapter.Start();
  const auto records = WaitRecords(capture.frames.size());
  adapter.Stop();
  ASSERT_EQ(records.size(), capture.frames.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& f = capture.frames[i];
    // Only the type and the trailing data bytes are compared; the identifier layout is covered by
    // the untimed replay.
    ASSERT_EQ(records[i].type, f.extended ? 0x60 : 0x61) << "frame " << i;
    ASSERT_EQ(Bytes(records[i].payload.end() - f.length, records[i].payload.end()),
              Bytes(f.data, f.data + f.length))
        << "frame " << i;
  }
  EXPECT_TRUE(adapter.ReplayDone());
}

class FrameLinkSimBytewiseTest : public FrameLinkSimTest {
 protected:
  FrameLinkSimBytewiseTest() : FrameLinkSimTest(true) {}
};

// The serial number request proves a request split into single bytes is still answered. The
// message's 10 10 10 10 makes escaped pairs cross write boundaries, and the bus must still carry
// the unescaped bytes.
TEST_F(FrameLinkSimBytewiseTest, AdapterTakesFramesFedByteByByte) {
  uint8_t reply[64] = {};
  EXPECT_EQ(link.Transact(1, 0x18, reply, 0, 64), 4);
  EXPECT_EQ(Bytes(reply, reply + 4), Hex("00 12 AB FF"));
  Open(3);
  EndReplyMode();
  const Bytes message = Hex("00 EF 00 06 F9 10 10 10 10");
  ASSERT_TRUE(link.Send(3, 0x20, message.data(), static_cast<int32_t>(message.size())));
  ASSERT_EQ(WaitRecords(1).size(), 1u);
  const auto log = adapter.Transmitted();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Bytes(log[0].message.bytes, log[0].message.bytes + log[0].message.length), message);
}

TEST_F(FrameLinkSimTest, NegativeAnswersAndCorruptFramesReachTheController) {
  uint8_t reply[64] = {};
  // Only the next request fails: it gives 0 and the following request gives the full 7-byte
  // status.
  adapter.FailNextRequests(1);
  EXPECT_EQ(link.Transact(1, 2, reply, 0, 64), 0);
  EXPECT_EQ(link.Transact(1, 2, reply, 0, 64), 7);
  Open(3);
  PassAll(3);
  EndReplyMode();
  // A corrupted traffic frame arrives as the kind-1 error record, not as a J1939 message.
  adapter.CorruptNextFrames(1);
  adapter.Receive(sim::BusMessage::J1939(0xFEF1, 6, 0, 0xFF, Hex("01 02").data(), 2));
  auto records = WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Record{1, 0x0E, {}, true}));
  adapter.TruncateNextFrames(1);
  ASSERT_TRUE(link.Send(1, 0x11, nullptr, 0));
  records = WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, 0x0E);  // without its end marker the frame fails its checksum
}

// While the adapter is stalled, Transact returns 0 after the port's wait; a later request is
// answered normally.
TEST_F(FrameLinkSimTest, StalledAdapterLeavesTransactWithoutAnswer) {
  adapter.SetStalled(true);
  uint8_t reply[64] = {};
  EXPECT_EQ(link.Transact(1, 2, reply, 0, 64), 0);
  adapter.SetStalled(false);
  EXPECT_EQ(link.Transact(1, 2, reply, 0, 64), 7);
}

// Unplugging sends a kind-1 link status record with payload 00 and replugging one with 02. A
// status of 00 after replug shows the adapter forgot the J1708 link opened before. Redetect makes
// the link report 02 again.
TEST_F(FrameLinkSimTest, UnplugAndReplugAreReportedAndTheAdapterStartsAfresh) {
  Open(2);
  EndReplyMode();
  adapter.Unplug();
  auto records = WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Record{1, 0x0B, {0x00}, true}));
  EXPECT_FALSE(link.Send(1, 2, nullptr, 0));  // the port refuses while the adapter is away

  adapter.Replug();
  records = WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Record{1, 0x0B, {0x02}, true}));
  uint8_t reply[64] = {};
  ASSERT_EQ(link.Transact(1, 2, reply, 0, 64), 7);
  EXPECT_EQ(reply[0], 0x00);  // the J1708 link is closed again
  EndReplyMode();
  link.Redetect();
  EXPECT_EQ(WaitRecords(1), (std::vector<Record>{{1, 0x0B, {0x02}, true}}));
}

}  // namespace
}  // namespace zel
