// The simulated adapter through its byte interface: what it answers to each request, how it
// batches traffic in both answer styles, its links and filters, download mode, line speed,
// the faults it can be told to make, and its bus generators and replay timing.

#include "zelsim/sim_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "server/link/frame_channel.h"
#include "server/link/message_catalogue.h"
#include "support/child_process.h"
#include "support/hex_bytes.h"

namespace zel::sim {
namespace {

using Bytes = std::vector<uint8_t>;

using test::Hex;

// A host frame built by the server's encoder.
Bytes HostFrame(int32_t kind, uint16_t code, const Bytes& data = {}, uint8_t j1708Mode = 0) {
  // EncodeMessage works on body in place: length goes in as the size of the copied data and is
  // read back as the size that BuildFrame frames. So body needs room for a whole encoded message
  // even when data is empty.
  uint8_t body[kFrameBufferSize];
  std::memcpy(body, data.data(), data.size());
  int32_t length = static_cast<int32_t>(data.size());
  // One sequence for every frame of the test program, as a server numbers its J1708 sends.
  static J1708Sequence sequence;
  // Because the sequence is static, J1708 numbering carries over from test to test. The tests
  // compare sequence numbers with each other, never with a fixed value.
  EXPECT_TRUE(EncodeMessage(kind, code, body, length, j1708Mode, sequence));
  uint8_t frame[kFrameCapacity];
  const size_t n = BuildFrame(body, static_cast<size_t>(length), frame, sizeof frame);
  return Bytes(frame, frame + n);
}

// The body of a frame from the adapter, as the server's frame layer unframes it; empty when
// the frame is not valid.
Bytes BodyOf(const uint8_t* frame, size_t size) {
  uint8_t unframed[kFrameBufferSize];
  const int32_t length = FrameChannel::Unframe(frame, static_cast<int32_t>(size), unframed);
  // Unframe's last byte is not part of the body. A result below 1 marks an invalid frame, and a
  // result of exactly 1 also gives an empty body.
  if (length < 1) return {};
  return Bytes(unframed, unframed + length - 1);
}

Bytes Exchange(SimAdapter& adapter, const Bytes& frame) {
  uint8_t answer[kFrameCapacity];
  // Exchange takes one frame and returns the one answer frame, so it suits the request-driven
  // style, where each request is answered directly.
  const size_t n = adapter.Exchange(frame.data(), frame.size(), answer, sizeof answer);
  return BodyOf(answer, n);
}

// Takes every frame the adapter has for the host, as bodies.
std::vector<Bytes> TakeAll(SimAdapter& adapter) {
  std::vector<Bytes> bodies;
  uint8_t frame[kFrameCapacity];
  size_t n;
  // The loop stops at the first 0 from TakeToHost, which leaves the adapter with nothing queued
  // for the host. Each frame is checked against the host's capacity before it is unframed.
  while ((n = adapter.TakeToHost(frame, sizeof frame)) > 0) {
    EXPECT_LE(n, kFrameCapacity);
    bodies.push_back(BodyOf(frame, n));
  }
  return bodies;
}

SimOptions RequestDriven() {
  SimOptions options;
  options.style = AnswerStyle::kRequestDriven;
  return options;
}

// Splits a batch body into its records (pad bytes included), by the host's size rule.
std::vector<Bytes> Records(const Bytes& batch) {
  std::vector<Bytes> out;
  // A body shorter than 3 bytes, or one not starting with 0x0D, is no batch and gives no records.
  // Records begin after the 3-byte header.
  if (batch.size() < 3 || batch[0] != 0x0D) return out;
  size_t offset = 3;
  while (offset < batch.size()) {
    // A 0x15 record is 3 bytes. Any other record takes the little-endian length in its bytes 1 and
    // 2, adds 4 and keeps 11 bits: a length of 08 00 gives (8 + 4) & 0x7FF = 12 bytes.
    const size_t size =
        batch[offset] == 0x15 ? 3 : ((batch[offset + 1] | batch[offset + 2] << 8) + 4) & 0x7FF;
    out.emplace_back(batch.begin() + offset, batch.begin() + offset + size);
    offset += size;
  }
  return out;
}

TEST(SimAdapterTest, AnswersEachRequest) {
  SimAdapter adapter(RequestDriven());
  // The cases run in order against one adapter, so state carries over. The firmware record is
  // refused before the 0x0F request and taken after it, and speed code 4 survives the refused code
  // 7.
  struct Case {
    const char* what;
    Bytes frame;
    const char* answer;
  } cases[] = {
      {"status", HostFrame(1, 2), "03 00 01 04 02 1A 03 01"},
      {"bus status", HostFrame(1, 0x11), "12 31"},
      {"serial number", HostFrame(1, 0x18), "19 00 12 AB FF"},
      {"status query with nothing waiting", HostFrame(1, 5), "0A"},
      {"SIP 1", HostFrame(1, 1), "06"},
      {"line speed", HostFrame(1, 9, Hex("04")), "06 04"},
      {"line speed code out of range", HostFrame(1, 9, Hex("07")), "0E 09"},
      {"J1939 open", HostFrame(3, 8), "06"},
      {"address report", HostFrame(3, 0x2D, Hex("80")), "2C 80"},
      {"CAN open stores the bit timing", HostFrame(7, 8, Hex("01 1C")), "06"},
      {"CAN bit timing", HostFrame(5, 0x6B), "6A 01 1C"},
      {"filter add, count of the list", HostFrame(2, 0x82, Hex("80 81")), "06"},
      {"filter with a partial entry", HostFrame(3, 0x82, Hex("01 02 03")), "0E 2E"},
      {"unknown message", Hex("70 90 10 03"), "0E 70"},
      {"bad checksum", Hex("02 FD 10 03"), "0E 02"},
      {"firmware record outside download mode", HostFrame(1, 4, Hex("00 00 00 01 FF")), "0E 04"},
      {"download mode", HostFrame(1, 0x0F), "10 00"},
      {"firmware record", HostFrame(1, 4, Hex("02 00 10 00 AA BB 89")), "06"},
      {"firmware record with a bad checksum", HostFrame(1, 4, Hex("02 00 10 00 AA BB 88")),
       "0E 04"},
      {"firmware record with a wrong count", HostFrame(1, 4, Hex("03 00 10 00 AA BB 88")), "0E 04"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(adapter, c.frame), Hex(c.answer)) << c.what;
  }
  // Seven answers start with 0E: the bad speed code, the partial filter, the unknown message, the
  // bad checksum and the three refused firmware records. That makes the negativeAnswers count, and
  // only the one valid firmware record is counted.
  const auto snapshot = adapter.Snapshot();
  EXPECT_TRUE(snapshot.downloadMode);
  EXPECT_EQ(snapshot.firmwareRecords, 1u);
  EXPECT_EQ(snapshot.lineSpeedCode, 4);
  EXPECT_EQ(adapter.Stats().negativeAnswers, 7u);
}

TEST(SimAdapterTest, StatusShowsTheOpenLinks) {
  SimAdapter adapter(RequestDriven());
  Exchange(adapter, HostFrame(2, 8));
  Exchange(adapter, HostFrame(3, 8));
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 2))[1], 0x41);
  Exchange(adapter, HostFrame(4, 8));                // Kind4 takes the J1708 line
  Exchange(adapter, HostFrame(7, 8, Hex("01 1C")));  // CAN takes the CAN controller
  // The value changes from 0x41 even though the kind 2 and 3 links were never closed. Once kinds 4
  // and 7 close below, the status reads 0x00, so those earlier links do not come back.
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 2))[1], 0x22);
  Exchange(adapter, HostFrame(4, 0x90));
  Exchange(adapter, HostFrame(7, 0x90));
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 2))[1], 0x00);
}

TEST(SimAdapterTest, RequestDrivenAnswersCarryWaitingRecordsOnlyWhenTheyHaveNoAnswer) {
  SimAdapter adapter(RequestDriven());
  Exchange(adapter, HostFrame(3, 8));
  Exchange(adapter, HostFrame(3, 0x80));
  // The single data byte is the loop index, and it turns up at offset 9 of each traffic record
  // checked below.
  for (uint8_t i = 0; i < 3; ++i) {
    const uint8_t data[] = {i};
    adapter.Receive(BusMessage::J1939(0xFEF1, 6, 0, 0xFF, data, 1));
  }
  // A request with its own answer gets just that; the traffic keeps waiting.
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 2))[0], 0x03);
  // A transmit has no answer of its own: it gets the waiting traffic and its confirmation.
  const Bytes batch =
      Exchange(adapter, HostFrame(3, 0x20, Hex("00 EF 00 06 F9 17 01 02 03 04 05 06 07 08")));
  const auto records = Records(batch);
  // There are three waiting traffic records plus the transmit's confirmation. The final status
  // query answering 0A shows that the batch emptied the queue.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0][3 + 6], 0x00);
  EXPECT_EQ(records[2][3 + 6], 0x02);
  EXPECT_EQ(records[3], Hex("15 20 00"));
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 5)), Hex("0A"));
}

TEST(SimAdapterTest, StreamingSendsAnswersBeforeTrafficAndConfirmsInOrder) {
  SimAdapter adapter;
  std::atomic<int> notified{0};
  adapter.SetHostListener([&] { ++notified; });
  const Bytes open = HostFrame(2, 8);
  const Bytes pass = HostFrame(2, 0x80);
  adapter.FromHost(open.data(), open.size());
  adapter.FromHost(pass.data(), pass.size());
  // The open and the pass request each get their own 06 answer, taken before any traffic arrives.
  EXPECT_EQ(TakeAll(adapter), (std::vector<Bytes>{Hex("06"), Hex("06")}));
  adapter.Receive(BusMessage::J1708(Hex("80 01").data(), 2));
  Bytes stream;
  for (const Bytes& f : {HostFrame(2, 0x30, Hex("03 80 01")), HostFrame(1, 0x11),
                         HostFrame(2, 0x30, Hex("03 81 02"))}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The three frames arrive in one piece; the adapter splits them itself.
  adapter.FromHost(stream.data(), stream.size());
  const auto bodies = TakeAll(adapter);
  // The bus status answer comes alone, first. The second frame batches the earlier J1708 message
  // ahead of both transmit confirmations, in the order the transmits came.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], Hex("12 31"));
  const auto records = Records(bodies[1]);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0][0], 0x30);
  EXPECT_EQ(records[1][0], 0x15);
  EXPECT_EQ(records[2][0], 0x15);
  // The second confirmation's number follows the first modulo 32, so the static sequence's
  // starting value does not matter.
  EXPECT_EQ(records[2][2], static_cast<uint8_t>((records[1][2] + 1) % 32));  // J1708 sequence
  // The test asks only for four or more listener calls, not an exact count.
  EXPECT_GE(notified.load(), 4);
}

TEST(SimAdapterTest, BatchFramesNeverExceedTheHostsBuffer) {
  SimOptions options;
  // With repeat compression off, each of the 600 messages must reach the host as a record of its
  // own.
  options.records.compressRepeats = false;
  SimAdapter adapter(options);
  const Bytes open = HostFrame(3, 8);
  const Bytes pass = HostFrame(3, 0x80);
  adapter.FromHost(open.data(), open.size());
  adapter.FromHost(pass.data(), pass.size());
  TakeAll(adapter);
  // Messages full of 0x10: every byte doubles on the wire.
  const Bytes tens(8, 0x10);
  // The source byte is the low 8 bits of i and wraps after 255. expectedSource is also a uint8_t
  // and wraps the same way, so it checks the order across frame boundaries.
  for (int i = 0; i < 600; ++i) {
    adapter.Receive(BusMessage::J1939(0x1010, 0x10, static_cast<uint8_t>(i), 0x10, tens.data(), 8));
  }
  uint8_t frame[kFrameCapacity];
  size_t n;
  size_t records = 0;
  size_t frames = 0;
  uint8_t expectedSource = 0;
  while ((n = adapter.TakeToHost(frame, sizeof frame)) > 0) {
    ASSERT_LE(n, kFrameCapacity);
    const Bytes body = BodyOf(frame, n);
    ASSERT_FALSE(body.empty());
    for (const Bytes& r : Records(body)) {
      EXPECT_EQ(r[3 + 4], expectedSource++);
      ++records;
    }
    ++frames;
  }
  EXPECT_EQ(records, 600u);
  // More than one frame shows that the adapter split the records instead of overfilling a single
  // frame.
  EXPECT_GT(frames, 1u);
}

TEST(SimAdapterTest, LinksAndFiltersDecideWhatIsTaken) {
  SimAdapter adapter(RequestDriven());
  const BusMessage j1708 = BusMessage::J1708(Hex("80 01").data(), 2);
  const BusMessage ext = BusMessage::Can(true, 0x18FEF100, Hex("01").data(), 1);
  const BusMessage std11 = BusMessage::Can(false, 0x123, Hex("01").data(), 1);
  // A message counts as taken when the adapter's trafficRecords count rises during Receive.
  auto taken = [&](const BusMessage& m) {
    const uint64_t before = adapter.Stats().trafficRecords;
    adapter.Receive(m);
    return adapter.Stats().trafficRecords > before;
  };
  EXPECT_FALSE(taken(j1708));  // link closed
  Exchange(adapter, HostFrame(2, 8));
  EXPECT_FALSE(taken(j1708));  // open, but nothing passes yet
  Exchange(adapter, HostFrame(2, 0x82, Hex("80")));
  EXPECT_TRUE(taken(j1708));
  Exchange(adapter, HostFrame(2, 0x81));
  EXPECT_FALSE(taken(j1708));

  Exchange(adapter, HostFrame(3, 8));
  Exchange(adapter, HostFrame(3, 0x80));
  EXPECT_TRUE(taken(ext));     // as a J1939 message
  EXPECT_FALSE(taken(std11));  // J1939 takes no 11-bit frames
  Exchange(adapter, HostFrame(7, 8, Hex("01 1C")));
  Exchange(adapter, HostFrame(5, 0x80));
  EXPECT_TRUE(taken(ext));
  EXPECT_FALSE(taken(std11));  // only the 29-bit form is open
  Exchange(adapter, HostFrame(5, 8, Hex("01 1C")));
  // After the kind 5 open with a bit timing, 11-bit frames are taken as well.
  EXPECT_TRUE(taken(std11));
  Exchange(adapter, HostFrame(7, 0x90));
  // Once kind 7 is closed the 29-bit frame is no longer taken, even with the kind 3 and kind 5
  // opens made earlier.
  EXPECT_FALSE(taken(ext));
}

TEST(SimAdapterTest, LineSpeedChangesOnceTheAnswerIsTaken) {
  SimAdapter adapter;
  const Bytes speed = HostFrame(1, 9, Hex("03"));
  adapter.FromHost(speed.data(), speed.size());
  // The answer is only queued at this point, so the speed code stays 0 until TakeToHost hands the
  // frame over.
  EXPECT_EQ(adapter.LineSpeedCode(), 0);
  uint8_t frame[kFrameCapacity];
  int after = -1;
  const size_t n = adapter.TakeToHost(frame, sizeof frame, &after);
  // The answer frame itself is still built for the old speed; after reports the new code, 3, at
  // the same moment the adapter switches to it.
  EXPECT_EQ(Bytes(frame, frame + n), Hex("06 03 F7 10 03"));
  EXPECT_EQ(after, 3);
  EXPECT_EQ(adapter.LineSpeedCode(), 3);
}

TEST(SimAdapterTest, FaultsOnDemand) {
  SimAdapter adapter(RequestDriven());
  // Each of the next two requests gets a negative answer carrying the request's code (0E 02 for
  // request 2). The third request is answered normally.
  adapter.FailNextRequests(2);
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 2)), Hex("0E 02"));
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 2)), Hex("0E 02"));
  EXPECT_EQ(Exchange(adapter, HostFrame(1, 2))[0], 0x03);

  uint8_t answer[kFrameCapacity];
  const Bytes status = HostFrame(1, 0x11);
  adapter.CorruptNextFrames(1);
  size_t n = adapter.Exchange(status.data(), status.size(), answer, sizeof answer);
  // The corrupted answer keeps its closing 10 03 but fails unframing, so BodyOf returns empty.
  EXPECT_TRUE(BodyOf(answer, n).empty());  // fails its checksum
  EXPECT_EQ(Bytes(answer + n - 2, answer + n), Hex("10 03"));
  adapter.TruncateNextFrames(1);
  n = adapter.Exchange(status.data(), status.size(), answer, sizeof answer);
  // The truncated answer loses its closing 10 03: the body 12 31 and one byte more are all that
  // remain.
  EXPECT_EQ(Bytes(answer, answer + n), Hex("12 31 BD"));

  adapter.SetStalled(true);
  // A stalled adapter answers with 0 bytes, and clearing the stall restores normal answers at
  // once.
  EXPECT_EQ(adapter.Exchange(status.data(), status.size(), answer, sizeof answer), 0u);
  adapter.SetStalled(false);
  EXPECT_EQ(Exchange(adapter, status), Hex("12 31"));
}

TEST(SimAdapterTest, UnplugForgetsEverythingAndReplugStartsAfresh) {
  SimAdapter adapter;
  std::atomic<int> notified{0};
  adapter.SetHostListener([&] { ++notified; });
  for (const Bytes& f : {HostFrame(3, 8), HostFrame(3, 0x80), HostFrame(1, 9, Hex("04"))}) {
    adapter.FromHost(f.data(), f.size());
  }
  TakeAll(adapter);
  // One traffic record is still waiting for the host when the adapter is unplugged.
  adapter.Receive(BusMessage::J1939(0xFEF1, 6, 0, 0xFF, nullptr, 0));
  EXPECT_TRUE(adapter.HasToHost());
  const int before = notified.load();
  adapter.Unplug();
  EXPECT_GT(notified.load(), before);
  EXPECT_FALSE(adapter.Present());
  EXPECT_FALSE(adapter.HasToHost());
  // While the adapter is unplugged, neither a bus message nor a host frame produces anything for
  // the host.
  adapter.Receive(BusMessage::J1939(0xFEF1, 6, 0, 0xFF, nullptr, 0));
  const Bytes status = HostFrame(1, 2);
  adapter.FromHost(status.data(), status.size());
  EXPECT_TRUE(TakeAll(adapter).empty());

  adapter.Replug();
  EXPECT_TRUE(adapter.Present());
  EXPECT_EQ(adapter.LineSpeedCode(), 0);  // back to 9600 baud
  adapter.FromHost(status.data(), status.size());
  EXPECT_EQ(TakeAll(adapter), (std::vector<Bytes>{Hex("03 00 01 04 02 1A 03 01")}));
  // Replug also clears the pass-all state that the kind 3 0x80 request set before the unplug.
  EXPECT_EQ(adapter.Snapshot().filters[1].passAll, false);
  // At least one of the two messages given around the unplug is counted as dropped.
  EXPECT_GE(adapter.Stats().trafficDropped, 1u);
}

TEST(SimAdapterTest, ConfirmationsAreNeverDroppedWhenTrafficIs) {
  SimOptions options = RequestDriven();
  // With room for only two pending records, three of the five J1708 messages below are dropped.
  options.maxPendingRecords = 2;
  SimAdapter adapter(options);
  Exchange(adapter, HostFrame(2, 8));
  Exchange(adapter, HostFrame(2, 0x80));
  for (int i = 0; i < 5; ++i) adapter.Receive(BusMessage::J1708(Hex("80 01").data(), 2));
  EXPECT_EQ(adapter.Stats().trafficDropped, 3u);
  // The answer holds the two kept records plus the transmit's confirmation, which goes past the
  // two-record limit.
  const auto records = Records(Exchange(adapter, HostFrame(2, 0x30, Hex("03 80 01"))));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2][0], 0x15);
}

TEST(SimAdapterTest, GeneratorsFollowTheirPeriodAndCount) {
  SimAdapter adapter(RequestDriven());
  Exchange(adapter, HostFrame(2, 8));
  Exchange(adapter, HostFrame(2, 0x80));
  // Read as period 10, count 5, first due at 100: Tick(99) emits nothing and Tick(100) emits one.
  // Tick(135) adds those due at 110, 120 and 130, making four. Tick(10000) adds only the fifth,
  // because the count is used up.
  adapter.AddGenerator(BusMessage::J1708(Hex("80 01").data(), 2), 10, 5, 100);
  adapter.Tick(99);
  EXPECT_EQ(adapter.Stats().trafficRecords, 0u);
  adapter.Tick(100);
  EXPECT_EQ(adapter.Stats().trafficRecords, 1u);
  adapter.Tick(135);
  EXPECT_EQ(adapter.Stats().trafficRecords, 4u);
  adapter.Tick(10000);
  EXPECT_EQ(adapter.Stats().trafficRecords, 5u);
  // A count of 0 sets no limit: with period 100 from 10000, messages fall at 10000 through 10900,
  // ten by 10950, so 5 + 10 = 15.
  adapter.AddGenerator(BusMessage::J1708(Hex("81 01").data(), 2), 100, 0, 10000);
  adapter.Tick(10950);
  EXPECT_EQ(adapter.Stats().trafficRecords, 15u);
}

TEST(SimAdapterTest, ReplayKeepsTheCapturesSpacingScaledBySpeed) {
  SimAdapter adapter(RequestDriven());
  Exchange(adapter, HostFrame(3, 8));
  Exchange(adapter, HostFrame(3, 0x80));
  std::vector<CandumpFrame> frames;
  for (const char* line : {"(10.000000) can0 0CF00400#01", "(10.005000) can0 0CF00400#02",
                           "(10.020000) can0 0CF00400#03", "(9.999000) can0 0CF00400#04"}) {
    CandumpFrame f;
    ASSERT_TRUE(ParseCandumpLine(line, f));
    frames.push_back(f);
  }
  // Twice as fast: due at 1000, 1002.5, 1010; the last line is stamped before the first
  // and goes out right after its predecessor, in the file's order.
  adapter.Replay(frames, 2.0, 1000);
  adapter.Tick(999);
  EXPECT_EQ(adapter.Stats().trafficRecords, 0u);
  // 1002 comes before 1002.5, so only the first frame is out; Tick(1003) then releases the second.
  adapter.Tick(1002);
  EXPECT_EQ(adapter.Stats().trafficRecords, 1u);
  adapter.Tick(1003);
  EXPECT_EQ(adapter.Stats().trafficRecords, 2u);
  EXPECT_FALSE(adapter.ReplayDone());
  // At 1010 the third frame and the fourth, stamped out of order, both go, and the replay reports
  // done.
  adapter.Tick(1010);
  EXPECT_EQ(adapter.Stats().trafficRecords, 4u);
  EXPECT_TRUE(adapter.ReplayDone());
}

TEST(SimAdapterTest, OwnThreadRunsTheBus) {
  SimAdapter adapter(RequestDriven());
  Exchange(adapter, HostFrame(2, 8));
  Exchange(adapter, HostFrame(2, 0x80));
  // The generator has a period of 2 and no count limit, starting now. The thread that Start runs
  // does the ticking, so the count rises without any Tick call from the test.
  adapter.AddGenerator(BusMessage::J1708(Hex("80 01").data(), 2), 2, 0, SimAdapter::NowMs());
  adapter.Start();
  EXPECT_TRUE(test::WaitUntil([&] { return adapter.Stats().trafficRecords >= 5; }));
  adapter.Stop();
  adapter.Stop();  // harmless twice
}

}  // namespace
}  // namespace zel::sim
