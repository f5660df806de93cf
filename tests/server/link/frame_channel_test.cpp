// The frame protocol on a scripted port: framing and escaping on the way out, unescaping,
// checksum test, batch splitting and bounds on the way in, Transact's reply handling, and
// the choice of port by name.

#include "server/link/frame_channel.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/frame_checksum.h"
#include "server/link/frame_collector.h"
#include "server/link/frame_link.h"
#include "server/link/link_test_support.h"

namespace zel {
namespace {

using test::Bytes;
using test::Hex;
using test::Record;
using test::ScriptedPort;

// Each test gets a fresh FrameLink over a ScriptedPort: bytes the link writes pile up in the
// port's `written`, and `Receive` pushes hex bytes in as if they came off the wire, so records
// reach `sink` in step with the call.
class FrameLinkTest : public ::testing::Test {
 protected:
  // The link holds a pointer to `j1708Mode`, not a copy, so tests can change the mode after
  // construction and the next encode sees it.
  FrameLinkTest() : link(sink, state, &j1708Mode, "COM1", factory) {}

  // `factory.last` is the port the factory made most recently; here that is the one this fixture's
  // link opened.
  ScriptedPort& Scripted() { return *factory.last; }
  void Receive(const char* frame) { Scripted().Receive(Hex(frame)); }

  uint8_t j1708Mode = 0;
  test::ScriptedFactory factory;
  test::RecordingSink sink;
  AdapterLinkState state;
  // Declared last so it is built after the factory, sink, state and mode it is handed; members are
  // built in declaration order.
  FrameLink link;
};

// The error record every bad frame turns into: kind 1, type 0x0E, no payload, and marked last.
const Record kErrorRecord{1, 0x0E, {}, true};

// In every case the body bytes plus the checksum sum to 0x100 modulo 256, e.g. 0B + 02 + F3 =
// 0x100. The end marker 10 03 is never escaped.
TEST_F(FrameLinkTest, WritesChecksummedEscapedFrames) {
  struct Case {
    const char* body;
    const char* wire;
  } cases[] = {
      {"02", "02 FE 10 03"},
      {"0B 02", "0B 02 F3 10 03"},
      {"10", "10 10 F0 10 03"},              // a body byte 0x10 is doubled
      {"F0", "F0 10 10 10 03"},              // so is a checksum 0x10
      {"03 10 03", "03 10 10 03 EA 10 03"},  // 03 after an escaped 10 is data
  };
  for (const Case& c : cases) {
    const Bytes body = Hex(c.body);
    // WriteFrame answers the body length it was given, not the escaped wire length.
    EXPECT_EQ(link.Channel().WriteFrame(body.data(), static_cast<int32_t>(body.size())),
              static_cast<int32_t>(body.size()))
        << c.body;
    ASSERT_FALSE(Scripted().written.empty());
    EXPECT_EQ(Scripted().written.back(), Hex(c.wire)) << c.body;
  }
}

TEST_F(FrameLinkTest, RefusesFramesThatCannotBeWrittenWhole) {
  // Escaping doubles 0x10 bytes: 2047 of them do not fit a 4096-byte frame.
  const Bytes tens(2047, 0x10);
  // 2047 doubled bytes are 4094 on the wire before the checksum and end marker are added, which is
  // more than 4096.
  EXPECT_EQ(link.Channel().WriteFrame(tens.data(), 2047), 0);
  // 2046 of them (checksum 0x20) just do: 4092 + 1 + 2 bytes.
  EXPECT_EQ(link.Channel().WriteFrame(tens.data(), 2046), 2046);
  EXPECT_EQ(Scripted().written.back().size(), 4095u);
  // A port that takes fewer bytes than offered: nothing counts as written.
  Scripted().acceptWrites = false;
  const uint8_t body[] = {0x02};
  EXPECT_EQ(link.Channel().WriteFrame(body, 1), 0);
  EXPECT_FALSE(link.Send(1, 2, nullptr, 0));
}

// Send writes one frame and never switches the port's reply mode, unlike Transact.
TEST_F(FrameLinkTest, SendEncodesAndWritesWithoutTouchingReplyMode) {
  EXPECT_TRUE(link.Send(1, 5, nullptr, 0));
  EXPECT_EQ(Scripted().written.back(), Hex("05 FB 10 03"));
  EXPECT_TRUE(link.Send(2, 0x08, nullptr, 0));
  // Code 0x08 with no caller data still yields a body of four bytes; the bytes after the code come
  // from the encoder for link kind 2, not from the caller.
  EXPECT_EQ(Scripted().written.back(), Hex("08 71 00 00 87 10 03"));
  EXPECT_EQ(Scripted().replyModeCalls, 0);
  // Link kind 6 and unknown codes write nothing.
  const size_t writes = Scripted().written.size();
  EXPECT_FALSE(link.Send(6, 0x08, nullptr, 0));
  EXPECT_FALSE(link.Send(2, 0x21, nullptr, 0));
  EXPECT_EQ(Scripted().written.size(), writes);
}

TEST_F(FrameLinkTest, SendLeavesTheCallersDataAlone) {
  const uint8_t message[] = {0x01, 0x12, 0x34, 0x56, 0x78, 0xAA};
  EXPECT_TRUE(link.Send(7, 0x60, message, sizeof message));
  EXPECT_EQ(Bytes(message, message + 6), Hex("01 12 34 56 78 AA"));
  // The caller's bytes 12 34 56 78 appear reversed in the frame and the leading 01 is not copied.
  // So the encoder builds the reversed copy in the frame rather than in the caller's buffer, which
  // the check above confirms is unchanged. 05 00 is the count of bytes that follow it.
  EXPECT_EQ(Scripted().written.back(), Hex("60 05 00 78 56 34 12 AA DD 10 03"));
}

TEST_F(FrameLinkTest, J1708ModeIsReadAtEveryEncode) {
  const uint8_t mode0[] = {0x0B, 0x80, 0x01};
  ASSERT_TRUE(link.Send(2, 0x30, mode0, 3));
  EXPECT_EQ(Scripted().written.back().size(), 7u + 3u);  // body of 7, checksum, end marker
  // Same link, same message: only the mode field the link points at changed.
  j1708Mode = 1;
  ASSERT_TRUE(link.Send(2, 0x30, mode0, 3));
  EXPECT_EQ(Scripted().written.back().size(), 6u + 3u);  // no checksum byte added
}

// `expected` is the full list of records one received frame produces. Record's fields are kind,
// type, payload and whether it is the last record of its frame.
struct ReceiveCase {
  const char* what;
  const char* frame;
  std::vector<Record> expected;
};

// Most malformed frames give one error record. A batch whose announced total differs from its
// length gives nothing at all. In a good batch every record but the final one has `last` false; an
// error record inside a batch takes that flag from its position.
const ReceiveCase kReceiveCases[] = {
    {"too short", "0B 10 03", {kErrorRecord}},
    {"bad checksum", "0B 02 F4 10 03", {kErrorRecord}},
    {"link status", "0B 02 F3 10 03", {{1, 0x0B, {0x02}, true}}},
    {"escaped 10 is one byte before the checksum test",
     "14 01 10 10 DB 10 03",
     {{1, 0x14, {0x10}, true}}},
    {"download status", "10 10 00 F0 10 03", {{1, 0x10, {0x10, 0x00, 0xF0}, true}}},
    {"unknown type dropped", "70 90 10 03", {}},
    {"record claiming more than it carries", "20 0A 00 01 D5 10 03", {kErrorRecord}},
    {"nothing left once unescaped", "10 10 10 10", {kErrorRecord}},
    // 0D, total 7: a 0x15 record and a J1939 record of 4 bytes (one pad byte).
    {"batch: confirmation then message",
     "0D 07 00 15 20 00 20 00 00 00 97 10 03",
     {{1, 0x15, {0x15, 0x20, 0x00}, false}, {3, 0x20, {}, true}}},
    {"batch whose total is not the length", "0D 0C 00 15 20 00 20 00 00 00 92 10 03", {}},
    {"batch of one message with repeats",
     "0D 06 00 20 02 20 AA BB 00 46 10 03",
     {{3, 0x20, {0xAA, 0xBB, 0xBB}, true}}},
    {"batch with an unknown record skipped",
     "0D 09 00 21 02 00 01 02 00 15 20 00 8F 10 03",
     {{1, 0x15, {0x15, 0x20, 0x00}, true}}},
    {"batch record running past the total: error record ends the batch",
     "0D 07 00 15 20 00 20 09 00 00 8E 10 03",
     {{1, 0x15, {0x15, 0x20, 0x00}, false}, kErrorRecord}},
    {"batch record of size 0 does not loop", "0D 04 00 20 FC 07 00 CC 10 03", {kErrorRecord}},
    {"batch record without its length word", "0D 02 00 20 05 CC 10 03", {kErrorRecord}},
    {"batch: J1708 message then confirmation",
     "0D 0A 00 30 03 10 00 80 01 00 15 30 01 DF 10 03",
     {{2, 0x30, {0x80, 0x01, 0x7F}, false}, {1, 0x15, {0x15, 0x30, 0x01}, true}}},
    {"batch record whose count exceeds its own size: error record in its place",
     "0D 0A 00 30 03 18 00 80 01 00 15 30 01 D7 10 03",
     {{1, 0x0E, {}, false}, {1, 0x15, {0x15, 0x30, 0x01}, true}}},
};

// Cases share one fixture, so each frame must leave the collector clean for the next; a frame that
// left bytes behind would spoil every later case.
TEST_F(FrameLinkTest, HandsReceivedFramesUp) {
  for (const ReceiveCase& c : kReceiveCases) {
    Receive(c.frame);
    // `Take` empties the sink, so each case sees only its own records.
    EXPECT_EQ(sink.Take(), c.expected) << c.what;
  }
}

// A run longer than the frame buffer and a null buffer with a nonzero length both produce an error
// record, without reading the bytes.
TEST_F(FrameLinkTest, OversizedInputIsAnErrorRecord) {
  const Bytes big(kFrameBufferSize + 1, 0x41);
  link.Channel().OnBytes(big.data(), static_cast<int32_t>(big.size()));
  // Null data with length 5 must not be read; it is reported as an error.
  link.Channel().OnBytes(nullptr, 5);
  EXPECT_EQ(sink.Take(), (std::vector<Record>{kErrorRecord, kErrorRecord}));
}

// The body is 3 header bytes plus 100 × (7 + 3) = 1003 bytes. With i = 16 the records and
// confirmations carry 0x10, so escaping is exercised inside one large batch.
TEST_F(FrameLinkTest, BatchOfManyRecordsKeepsOrderAndMarksOnlyTheLast) {
  // 100 J1939 records of 3 carried bytes each (size 7) and a confirmation after each.
  Bytes body = {0x0D, 0, 0};
  for (int i = 0; i < 100; ++i) {
    // Type 0x20, a count of 3 little-endian, three data bytes and one pad byte, so the record is 7
    // bytes long.
    const Bytes record = {0x20, 0x03, 0x00, static_cast<uint8_t>(i), 0x22, 0x33, 0x00};
    body.insert(body.end(), record.begin(), record.end());
    body.insert(body.end(), {0x15, 0x20, static_cast<uint8_t>(i)});
  }
  // The total covers everything after the 3-byte header: 1003 − 3 = 1000.
  PutU16(body.data() + 1, static_cast<uint16_t>(body.size() - 3));
  const uint8_t checksum = FrameChecksum(body.data(), body.size());
  Bytes frame;
  for (uint8_t b : body) {
    frame.push_back(b);
    // The checksum is taken over the unescaped body, and only afterwards is each 0x10 doubled for
    // the wire.
    if (b == 0x10) frame.push_back(0x10);
  }
  frame.push_back(checksum);
  if (checksum == 0x10) frame.push_back(0x10);
  frame.insert(frame.end(), {0x10, 0x03});
  Scripted().Receive(frame);
  const auto records = sink.Take();
  // Each J1939 record yields its three carried bytes without the pad, and each confirmation keeps
  // its type byte in the payload.
  ASSERT_EQ(records.size(), 200u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(records[2 * i].payload, (Bytes{static_cast<uint8_t>(i), 0x22, 0x33}));
    EXPECT_EQ(records[2 * i + 1].payload, (Bytes{0x15, 0x20, static_cast<uint8_t>(i)}));
    EXPECT_FALSE(records[2 * i].last);
    // Only the very last record of the batch ends the frame.
    EXPECT_EQ(records[2 * i + 1].last, i == 99);
  }
}

// Each case puts at most one reply in the port and starts from a buffer of ten 0xAA bytes. A
// decoded status copies its payload in and answers its length. A frame that cannot be decoded
// answers its raw wire length and leaves the buffer as it was: "03 41 01 04 02 1A 03 01 98 10 03"
// is 11 bytes. An acknowledgement answers 1, and a link status or a negative answer answers 0.
TEST_F(FrameLinkTest, TransactHandlesEachKindOfReply) {
  struct Case {
    const char* what;
    const char* reply;  // nullptr: none within the port's time
    int32_t result;
    const char* dataAfter;
  } cases[] = {
      {"acknowledge", "06 FA 10 03", 1, "AA AA AA AA AA AA AA AA AA AA"},
      {"link status", "0B 00 F5 10 03", 0, "AA AA AA AA AA AA AA AA AA AA"},
      {"no reply", nullptr, 0, "AA AA AA AA AA AA AA AA AA AA"},
      {"status decodes into the buffer", "03 41 01 04 02 1A 03 01 97 10 03", 7,
       "41 01 04 02 1A 03 01 AA AA AA"},
      {"escaping is undone before decoding", "14 02 10 10 10 10 CA 10 03", 2,
       "10 10 AA AA AA AA AA AA AA AA"},
      {"bad checksum: raw count, buffer untouched", "03 41 01 04 02 1A 03 01 98 10 03", 11,
       "AA AA AA AA AA AA AA AA AA AA"},
      {"negative answer decodes to nothing", "0E 02 F0 10 03", 0, "AA AA AA AA AA AA AA AA AA AA"},
      {"unknown type: raw count, buffer untouched", "70 01 8F 10 03", 5,
       "AA AA AA AA AA AA AA AA AA AA"},
      {"payload larger than the buffer: raw count, buffer untouched",
       "35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 CB 10 03",
       36, "AA AA AA AA AA AA AA AA AA AA"},
  };
  for (const auto& c : cases) {
    // Cases share the port, so a leftover reply would be read as the next case's answer.
    Scripted().replies.clear();
    if (c.reply != nullptr) Scripted().replies.push_back(Hex(c.reply));
    Bytes data(10, 0xAA);
    // Kind 1 with code 2 is written as "02 FE 10 03" every time, whatever the reply.
    const int32_t result = link.Transact(1, 2, data.data(), 10);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(data, Hex(c.dataAfter)) << c.what;
    EXPECT_EQ(Scripted().written.back(), Hex("02 FE 10 03")) << c.what;
    // Transact leaves reply mode on after it returns; only code 5 turns it off.
    EXPECT_TRUE(Scripted().replyMode) << c.what;
  }
}

// Transact reads until it sees a frame that answers the exchange. Batches read on the way are
// decoded and handed to the sink as ordinary traffic.
TEST_F(FrameLinkTest, TrafficBeforeTheReplyIsHandedOnNotTakenForIt) {
  // A send's confirmation and a received message, batched, arrive before the adapter's
  // answer to the exchange: they reach the sink as usual, and the answer is the reply.
  Bytes batch = Hex("0D 0A 00 15 20 00 20 03 00 05 22 33 00");
  // The body contains no 0x10 byte, so only the checksum is appended; the checksum is not escaped
  // here.
  batch.push_back(FrameChecksum(batch.data(), batch.size()));
  batch.insert(batch.end(), {0x10, 0x03});
  Scripted().replies.push_back(batch);
  Scripted().replies.push_back(Hex("03 41 01 04 02 1A 03 01 97 10 03"));
  Bytes data(10, 0xAA);
  EXPECT_EQ(link.Transact(1, 2, data.data(), 10), 7);
  EXPECT_EQ(data, Hex("41 01 04 02 1A 03 01 AA AA AA"));
  const std::vector<Record> records = sink.Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, 0x15);
  EXPECT_EQ(records[1].type, 0x20);
  // Both queued replies were read, the batch first and the status after it.
  EXPECT_TRUE(Scripted().replies.empty());
}

// A status query of kind 3 with no data still writes and waits; an acknowledgement answers 1.
TEST_F(FrameLinkTest, TransactOfStatusQueryOnlyEndsReplyMode) {
  Scripted().replies.push_back(Hex("06 FA 10 03"));
  uint8_t none[10] = {};
  EXPECT_EQ(link.Transact(3, 0x80, none, 0), 1);
  EXPECT_TRUE(Scripted().replyMode);
  // Reply mode stays on across transacts until SIP message 5.
  Scripted().replies.push_back(Hex("06 FA 10 03"));
  EXPECT_EQ(link.Transact(3, 0x81, none, 0), 1);
  EXPECT_TRUE(Scripted().replyMode);
  const size_t writes = Scripted().written.size();
  uint8_t reply[10] = {};
  // Code 5 on kind 1 is handled without writing: it switches reply mode off and answers 0.
  EXPECT_EQ(link.Transact(1, 5, reply, 10), 0);
  EXPECT_FALSE(Scripted().replyMode);
  EXPECT_EQ(Scripted().written.size(), writes);
}

// Link kind 6 cannot be encoded, so nothing is written. When the port refuses a write, Transact
// gives up before reading any reply.
TEST_F(FrameLinkTest, TransactFailsWithoutWriting) {
  uint8_t data[10] = {};
  EXPECT_EQ(link.Transact(6, 8, data, 10), 0);
  EXPECT_TRUE(Scripted().written.empty());
  Scripted().acceptWrites = false;
  Scripted().replies.push_back(Hex("06 FA 10 03"));
  EXPECT_EQ(link.Transact(1, 2, data, 10), 0);
  EXPECT_EQ(Scripted().replies.size(), 1u);  // nothing was read
}

TEST_F(FrameLinkTest, RedetectReachesThePort) {
  link.Redetect();
  EXPECT_EQ(Scripted().redetects, 1);
}

// The open status comes from the factory's port. A factory built with false supplies no port, and
// every call on such a link must return a failure without touching one.
TEST(FrameLinkOpenTest, OpenStatusIsThePortsAnswer) {
  test::RecordingSink sink;
  AdapterLinkState state;
  test::ScriptedFactory noAdapter(PortStatus::kNoAdapter);
  FrameLink link(sink, state, nullptr, "COM4", noAdapter);
  EXPECT_EQ(link.OpenStatus(), PortStatus::kNoAdapter);

  test::ScriptedFactory noPort(PortStatus::kOpen, false);
  FrameLink without(sink, state, nullptr, "COM4", noPort);
  EXPECT_EQ(without.OpenStatus(), PortStatus::kNotFound);
  EXPECT_FALSE(without.Send(1, 2, nullptr, 0));
  uint8_t data[10] = {};
  EXPECT_EQ(without.Transact(1, 2, data, 10), 0);
  // Redetect on a link without a port is called only to show that it returns.
  without.Redetect();
}

// SelectPortKind looks for the upper-case "LPT" anywhere in the name. Lower or mixed case, or an
// empty name, selects the serial port. The factory records which kind the link asked it for.
TEST(PortSelectionTest, LptAnywhereCaseSensitiveSelectsTheParallelPort) {
  struct Case {
    const char* name;
    PortKind kind;
  } cases[] = {{"LPT2", PortKind::kParallel},
               {"COM1,57600", PortKind::kSerial},
               {"\\\\.\\MYLPTX", PortKind::kParallel},
               {"lpt1", PortKind::kSerial},
               {"LpT1", PortKind::kSerial},
               {"", PortKind::kSerial}};
  for (const Case& c : cases) {
    EXPECT_EQ(SelectPortKind(c.name), c.kind) << c.name;
    test::RecordingSink sink;
    test::ScriptedFactory factory;
    AdapterLinkState state;
    FrameLink link(sink, state, nullptr, c.name, factory);
    EXPECT_EQ(factory.lastKind, c.kind) << c.name;
  }
}

// The port splits its name at a comma: leading commas are skipped, an empty part after the comma
// means no parameter, and the parameter stops at the next comma. Nineteen characters is the
// longest name that fits; a longer one leaves the device name empty.
TEST(PortNameTest, SplitsDeviceAndParameter) {
  struct Case {
    const char* name;
    bool fits;
    const char* device;
    const char* parameter;  // nullptr: none
  } cases[] = {
      {"COM1,57600", true, "COM1", "57600"},
      {"LPT1,0x3BC", true, "LPT1", "0x3BC"},
      {",,COM3", true, "COM3", nullptr},
      {"COM2,", true, "COM2", nullptr},
      {"COM1,9600,extra", true, "COM1", "9600"},
      {"1234567890123456789", true, "1234567890123456789", nullptr},
      {"12345678901234567890", false, "", nullptr},  // 20 characters do not fit
  };
  for (const Case& c : cases) {
    test::RecordingSink sink;
    test::ScriptedFactory factory;
    AdapterLinkState state;
    FrameLink link(sink, state, nullptr, c.name, factory);
    ScriptedPort& port = *factory.last;
    EXPECT_EQ(port.nameFits_, c.fits) << c.name;
    // SplitName answers a pointer into the port's own name storage, or nullptr when there is no
    // parameter.
    const char* parameter = port.SplitName();
    EXPECT_STREQ(port.Name(), c.device) << c.name;
    if (c.parameter == nullptr) {
      EXPECT_EQ(parameter, nullptr) << c.name;
    } else {
      EXPECT_STREQ(parameter, c.parameter) << c.name;
    }
  }
}

// Push gets one byte at a time and answers kFrame only on an unescaped 10 03. The frames it
// returns still hold their escaping, as the expected bytes show.
TEST(FrameCollectorTest, FollowsEscapingByteByByte) {
  // 41 10 10 03 52 10 03: the first 10 03 is an escaped 10 followed by data 03.
  const Bytes stream = Hex("41 10 10 03 52 10 03 0B 02 F3 10 03");
  FrameCollector collector;
  std::vector<Bytes> frames;
  for (uint8_t b : stream) {
    if (collector.Push(b) == FrameCollector::Result::kFrame) {
      frames.emplace_back(collector.Data(), collector.Data() + collector.Size());
    }
  }
  EXPECT_EQ(frames, (std::vector<Bytes>{Hex("41 10 10 03 52 10 03"), Hex("0B 02 F3 10 03")}));
}

// Feed stops right after a frame ends and reports through `used` how many bytes it consumed, so
// the caller feeds the rest again from that offset.
TEST(FrameCollectorTest, FeedStopsAtEachFrameAndOverflowsAt4096) {
  const Bytes stream = Hex("02 FE 10 03 0B 02");
  FrameCollector collector;
  int32_t used = 0;
  // The frame "02 FE 10 03" takes the first 4 of the 6 bytes; the last 2 wait for more.
  EXPECT_EQ(collector.Feed(stream.data(), 6, used), FrameCollector::Result::kFrame);
  EXPECT_EQ(used, 4);
  EXPECT_EQ(collector.Feed(stream.data() + 4, 2, used), FrameCollector::Result::kNeedMore);
  EXPECT_EQ(used, 2);

  collector.Reset();
  const Bytes noise(kFrameBufferSize, 0x41);
  // Filling the whole buffer without an end marker is an overflow. All bytes count as used and the
  // collector empties itself.
  EXPECT_EQ(collector.Feed(noise.data(), kFrameBufferSize, used),
            FrameCollector::Result::kOverflow);
  EXPECT_EQ(used, kFrameBufferSize);
  // The next byte starts afresh.
  EXPECT_EQ(collector.Push(0x06), FrameCollector::Result::kNeedMore);
  EXPECT_EQ(collector.Size(), 1);
}

// AwaitsAnnouncedBytes is true only once a batch frame's total is known and its records or
// checksum are still to come. It is false before the total arrives and once only the end marker is
// missing.
TEST(FrameCollectorTest, TellsABatchFrameWhoseAnnouncedBytesAreStillDue) {
  // A batch of one confirmation (total 3): 0D 03 00 15 01 02 cs 10 03. A total of 0x10
  // stands escaped in the header.
  struct Case {
    const char* stream;
    bool awaits;
  } cases[] = {
      {"0D 03", false},                 // the total is not in yet
      {"0D 03 00 15", true},            // records due
      {"0D 03 00 15 01 02", true},      // the checksum due
      {"0D 03 00 15 01 02 DA", false},  // only the end marker left
      {"0D 10 10 00 15", true},         // total 16, escaped
      {"12 31 00 00", false},           // not a batch frame
  };
  // A fresh collector for each case, so earlier streams leave no state behind.
  for (const Case& c : cases) {
    FrameCollector collector;
    const Bytes stream = Hex(c.stream);
    int32_t used = 0;
    collector.Feed(stream.data(), static_cast<int32_t>(stream.size()), used);
    EXPECT_EQ(collector.AwaitsAnnouncedBytes(), c.awaits) << c.stream;
  }
}

}  // namespace
}  // namespace zel
