// The simulator's device-side codec: its framing, its records and transmit parsing checked
// in round trips against the server's own encoders and decoders, the J1939/CAN conversion,
// the adapter filter rules and candump parsing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/link/frame_channel.h"
#include "server/link/message_catalogue.h"
#include "support/hex_bytes.h"
#include "zelsim/adapter_filter.h"
#include "zelsim/bus_message.h"
#include "zelsim/candump.h"
#include "zelsim/device_framing.h"
#include "zelsim/device_records.h"

namespace zel::sim {
namespace {

using Bytes = std::vector<uint8_t>;

using test::Hex;

// Copies the first `length` bytes of the message into a vector, so messages compare with EXPECT_EQ
// and print their bytes on failure.
Bytes Of(const BusMessage& m) { return Bytes(m.bytes, m.bytes + m.length); }

// The cases show the layout: body, then a checksum byte that brings the byte sum to zero mod 256,
// then the end marker 10 03, with every 10 in the body or checksum doubled; for "10 00" the
// checksum is F0 and the frame is 10 10 00 F0 10 03.
TEST(DeviceFramingTest, BuildsFramesAsTheHostExpects) {
  struct Case {
    const char* body;
    const char* frame;
  } cases[] = {{"02", "02 FE 10 03"},
               {"10 00", "10 10 00 F0 10 03"},
               {"F0", "F0 10 10 10 03"},
               {"06 04", "06 04 F6 10 03"}};
  for (const Case& c : cases) {
    const Bytes body = Hex(c.body);
    uint8_t out[kFrameCapacity];
    const size_t n = BuildFrame(body.data(), body.size(), out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), Hex(c.frame)) << c.body;
    // The server's frame layer takes it back to the body and its checksum.
    uint8_t unframed[kFrameBufferSize];
    // Unframe takes the escaped frame and its length, and gives back the unescaped body followed
    // by the checksum.
    const int32_t length = FrameChannel::Unframe(out, static_cast<int32_t>(n), unframed);
    // The extra byte is the checksum, so one byte more than the body is expected.
    ASSERT_EQ(length, static_cast<int32_t>(body.size() + 1)) << c.body;
    // Only the body bytes are compared; the trailing checksum has already been counted in the
    // length.
    EXPECT_EQ(Bytes(unframed, unframed + body.size()), body) << c.body;
  }
  // Every one of these 0x10 bytes is doubled in the frame, so the frame cannot fit in `out`, and
  // BuildFrame answers 0 instead of a cut-off frame.
  const Bytes big(3000, 0x10);
  uint8_t out[kFrameCapacity];
  EXPECT_EQ(BuildFrame(big.data(), big.size(), out, sizeof out), 0u);
}

TEST(DeviceFramingTest, CollectorFollowsEscapingByteByByte) {
  // In "41 10 10 03" the doubled 10 is one literal 10, so the 03 after it is data and not an end
  // marker; the first real 10 03 ends the first frame, after BA.
  const Bytes stream = Hex("41 10 10 03 52 BA 10 03 02 FE 10 03");
  HostFrameCollector collector;
  std::vector<Bytes> bodies;
  for (uint8_t b : stream) {
    if (collector.Push(b) == HostFrameCollector::Result::kFrame) {
      // Body() holds every unescaped byte before the end marker, the trailing checksum byte
      // included, as the expected bodies show (BA and FE).
      bodies.emplace_back(collector.Body(), collector.Body() + collector.BodySize());
    }
  }
  EXPECT_EQ(bodies, (std::vector<Bytes>{Hex("41 10 03 52 BA"), Hex("02 FE")}));

  // Reset clears what the first stream left, so the overflow count below starts from zero.
  collector.Reset();
  HostFrameCollector::Result result = HostFrameCollector::Result::kNeedMore;
  size_t pushed = 0;
  // The 10000 cap ends the loop if the collector never reports an overflow, so a failure shows as
  // a wrong result instead of a hang.
  while (result == HostFrameCollector::Result::kNeedMore && pushed < 10000) {
    result = collector.Push(0x10);  // 10 10 pairs forever: never an end marker
    ++pushed;
  }
  EXPECT_EQ(result, HostFrameCollector::Result::kOverflow);
  // The count is raw bytes pushed, escapes included, so overflow comes at exactly kFrameCapacity
  // pushes, though each pair stands for only one body byte.
  EXPECT_EQ(pushed, kFrameCapacity);
}

// Our encoders -> the simulator's transmit parser: the bus gets the client's message.
TEST(DeviceCodecRoundTripTest, TransmitsEncodedByTheServerParseBackToTheClientsMessage) {
  // Six header bytes plus 1785 data bytes make the 1791-byte case below.
  Bytes longJ1939 = Hex("00 EF 00 06 F9 17");
  for (int i = 0; i < 1785; ++i) longJ1939.push_back(static_cast<uint8_t>(i % 251));
  // Builds a J1939 BusMessage whose bytes are the client's message as written, header included,
  // because the J1939 client form reaches the bus unchanged.
  auto j1939 = [](const Bytes& m) {
    BusMessage b;
    b.protocol = BusProtocol::kJ1939;
    b.length = static_cast<uint16_t>(m.size());
    std::memcpy(b.bytes, m.data(), m.size());
    return b;
  };
  // Data ending in four FF bytes, and data of one repeated byte, must both come back unchanged.
  const Bytes fourFF = Hex("00 EF 00 06 F9 17 11 22 33 44 FF FF FF FF");
  const Bytes allEqual = Hex("00 EF 00 06 F9 17 55 55 55 55 55 55 55 55");
  struct Case {
    const char* what;
    int32_t kind;
    uint16_t code;
    uint8_t j1708Mode;
    Bytes message;
    BusMessage expected;
  };
  // The J1708 client byte 03 is not sent on the bus, and in raw mode (j1708Mode 1) the last client
  // byte is a checksum: 80 + 01 + 7F = 0x100, so the bus gets 80 01. CAN messages are a type byte
  // (01 for 29-bit, 00 for 11-bit), the identifier most significant byte first, then the data.
  const std::vector<Case> all = {
      {"J1708", 2, 0x30, 0, Hex("03 80 01 10 10"), BusMessage::J1708(Hex("80 01 10 10").data(), 4)},
      {"J1708 raw", 2, 0x30, 1, Hex("03 80 01 7F"), BusMessage::J1708(Hex("80 01").data(), 2)},
      {"Kind4", 4, 0x40, 0, Hex("80 01 02"), BusMessage::Kind4(Hex("80 01 02").data(), 3)},
      {"Kind4 raw", 4, 0x40, 1, Hex("80 01 7F"), BusMessage::Kind4(Hex("80 01").data(), 2)},
      {"J1939, 4 trailing FF", 3, 0x20, 0, fourFF, j1939(fourFF)},
      {"J1939, all equal", 3, 0x20, 0, allEqual, j1939(allEqual)},
      {"J1939, 1791 bytes", 3, 0x20, 0, longJ1939, j1939(longJ1939)},
      {"CAN 29-bit", 7, 0x60, 0, Hex("01 18 FE F1 00 11 22"),
       BusMessage::Can(true, 0x18FEF100, Hex("11 22").data(), 2)},
      {"CAN 11-bit", 8, 0x61, 0, Hex("00 07 FF 10"),
       BusMessage::Can(false, 0x7FF, Hex("10").data(), 1)},
  };
  // One sequence object is passed to every EncodeMessage call in turn, so the cases share its
  // state.
  J1708Sequence sequence;
  for (const Case& c : all) {
    // EncodeMessage rewrites the message in place and updates `length`, so the buffer is sized for
    // the larger encoded body and not for the client's message.
    uint8_t buffer[kFrameBufferSize];
    std::memcpy(buffer, c.message.data(), c.message.size());
    int32_t length = static_cast<int32_t>(c.message.size());
    ASSERT_TRUE(EncodeMessage(c.kind, c.code, buffer, length, c.j1708Mode, sequence)) << c.what;
    TransmitInfo info;
    // ParseTransmit reads the encoded body back the way the device does, filling info.message and
    // the wellFormed verdict.
    ASSERT_TRUE(ParseTransmit(buffer, static_cast<size_t>(length), info)) << c.what;
    EXPECT_TRUE(info.wellFormed) << c.what;
    EXPECT_TRUE(info.message == c.expected) << c.what;
  }
}

// Here 80 + 01 + 70 = 0xF1 is not zero mod 256. Encoding and parsing both still succeed, and only
// wellFormed reports the bad checksum.
TEST(DeviceCodecRoundTripTest, RawJ1708WithAWrongChecksumIsNotWellFormed) {
  uint8_t buffer[kFrameBufferSize] = {0x03, 0x80, 0x01, 0x70};
  int32_t length = 4;
  J1708Sequence sequence;
  ASSERT_TRUE(EncodeJ1708(0x30, buffer, length, true, sequence));
  TransmitInfo info;
  ASSERT_TRUE(ParseTransmit(buffer, static_cast<size_t>(length), info));
  EXPECT_FALSE(info.wellFormed);
}

// The simulator's records -> our decoders: the client form of every message.
TEST(DeviceCodecRoundTripTest, RecordsDecodeToTheClientsForm) {
  Bytes longJ1939 = Hex("00 EF 00 06 F9 17");
  // 1780 counting bytes, which wrap after 255 when cast, then five AB bytes, so the message has
  // 1791 bytes in all.
  for (int i = 0; i < 1785; ++i) longJ1939.push_back(i < 1780 ? static_cast<uint8_t>(i) : 0xAB);
  // The cases cover zero data, a J1939 request to address 00, data of 0x10 bytes, and an 11-bit
  // CAN frame with no data (a null pointer with length 0).
  const BusMessage messages[] = {
      BusMessage::J1708(Hex("80 54 00 00 00").data(), 5),
      BusMessage::J1708(Hex("AC 10").data(), 2),
      BusMessage::Kind4(Hex("01 02 03 03").data(), 4),
      BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, Hex("FF FF FF FF FF FF FF FF").data(), 8),
      BusMessage::J1939(0xEA00, 6, 0xF9, 0x00, Hex("EC FE 00").data(), 3),
      BusMessage::Can(true, 0x18FEF100, Hex("10 10 10 10 10 10 10 10").data(), 8),
      BusMessage::Can(false, 0x123, nullptr, 0),
  };
  std::vector<BusMessage> all(std::begin(messages), std::end(messages));
  // No factory is used for the 1791-byte message; its raw client bytes, header included, are
  // copied in directly.
  BusMessage big;
  big.protocol = BusProtocol::kJ1939;
  big.length = static_cast<uint16_t>(longJ1939.size());
  std::memcpy(big.bytes, longJ1939.data(), longJ1939.size());
  all.push_back(big);

  // Each of the 8 messages goes through every mix of compression, checksum flag and client mode:
  // 64 round trips.
  for (bool compress : {true, false}) {
    for (bool checksumFlag : {true, false}) {
      for (uint8_t mode : {0, 1}) {
        for (const BusMessage& m : all) {
          SCOPED_TRACE(testing::Message()
                       << "compress " << compress << " flag " << checksumFlag << " mode "
                       << int(mode) << " protocol " << int(m.protocol) << " length " << m.length);
          // Room for the largest message plus the record's own header bytes.
          uint8_t record[kMaxBusMessageBytes + 16];
          const size_t size =
              BuildMessageRecord(m, RecordOptions{compress, checksumFlag}, record, sizeof record);
          ASSERT_GT(size, 0u);
          // The batch size rule of the host must give exactly the record with its pad.
          EXPECT_EQ((record[1] + (record[2] << 8) + 4) & 0x7FF, static_cast<int>(size));
          uint8_t payload[kFrameBufferSize];
          int32_t kind = 0;
          int32_t length = 0;
          // DecodeRecord must succeed for every combination; the case itself decides whether the
          // client gets any bytes.
          ASSERT_EQ(DecodeRecord(record, static_cast<int32_t>(size), mode, kind, payload,
                                 kFrameBufferSize, length),
                    DecodeStatus::kDecoded);
          Bytes expected;
          switch (m.protocol) {
            case BusProtocol::kJ1708:
            case BusProtocol::kKind4:
              // With the flag the host appends the checksum; without it the record carries
              // the bus checksum, which only a raw-mode client gets.
              expected = Of(m);
              expected.push_back(Checksum(m.bytes, m.length));
              // The client in mode 0 gets an empty payload here, so the expectation becomes length
              // 0.
              if (!checksumFlag && mode == 0) expected.clear();
              break;
            case BusProtocol::kJ1939:
              // A J1939 BusMessage already holds the client form, header first, so the payload
              // must equal its bytes.
              expected = Of(m);
              break;
            case BusProtocol::kCan: {
              uint8_t form[16];
              const size_t n = ClientFormCan(m, form);
              // The identifier stays least significant byte first, as the adapter sent it.
              expected.assign(form, form + n);
              // The reverse turns the identifier end for end: 4 bytes after the type byte for 29
              // bits, 2 bytes for 11 bits. So 01 18 FE F1 00 (the form in the transmit cases)
              // becomes 01 00 F1 FE 18.
              std::reverse(expected.begin() + 1, expected.begin() + (m.extended ? 5 : 3));
              break;
            }
          }
          EXPECT_EQ(Bytes(payload, payload + length), expected);
        }
      }
    }
  }
}

// The identifier splits into priority (bits 26 to 28), data page, PF, PS and source. PF below F0
// is PDU1, and its PS is the destination; otherwise PS is part of the PGN and the destination is
// FF. For 0x18EA00F9 this gives PGN EA00, priority 6, source F9 and destination 00.
TEST(BusMessageTest, CanAndJ1939ConvertBothWays) {
  struct Case {
    uint32_t id;
    const char* j1939;  // PGN LSB first, priority, source, destination
  } cases[] = {
      {0x0CF00400, "04 F0 00 03 00 FF"},  // PDU2: destination global
      {0x18EAFFF9, "00 EA 00 06 F9 FF"},  // PDU1 to global
      {0x18EA00F9, "00 EA 00 06 F9 00"},  // PDU1 to 0
      {0x19FEF100, "F1 FE 01 06 00 FF"},  // data page 1
  };
  for (const Case& c : cases) {
    const BusMessage can = BusMessage::Can(true, c.id, Hex("01 02").data(), 2);
    BusMessage j1939;
    ASSERT_TRUE(CanToJ1939(can, j1939));
    Bytes expected = Hex(c.j1939);
    expected.insert(expected.end(), {0x01, 0x02});
    EXPECT_EQ(Of(j1939), expected) << std::hex << c.id;
    BusMessage back;
    ASSERT_TRUE(J1939ToCan(j1939, back));
    // Converting back must give the same type, identifier and data, so nothing is lost either way.
    EXPECT_TRUE(back == can) << std::hex << c.id;
  }
  BusMessage j1939;
  // An 11-bit frame has no J1939 form, and the conversion refuses it.
  EXPECT_FALSE(CanToJ1939(BusMessage::Can(false, 0x123, nullptr, 0), j1939));
}

// An entry's layout depends on the protocol. J1708 uses 1 byte, the MID. Kind4 uses 2 bytes, where
// 00 matches anything. J1939 uses 7 bytes: a field-select byte (01 PGN, 02 priority, 04 source, 08
// destination), then the PGN, priority, source and destination. CAN uses 9 bytes: the type byte, a
// 4-byte mask, then a 4-byte identifier.
TEST(AdapterFilterTest, EntriesMatchAsTheClientsFiltersDo) {
  struct Case {
    const char* what;
    BusProtocol protocol;
    const char* entry;
    const char* message;
    bool matches;
  } cases[] = {
      {"J1708 MID", BusProtocol::kJ1708, "80", "80 01", true},
      {"J1708 other MID", BusProtocol::kJ1708, "80", "81 01", false},
      {"Kind4 x only", BusProtocol::kKind4, "05 00", "05 09", true},
      {"Kind4 y only", BusProtocol::kKind4, "00 09", "05 09", true},
      {"Kind4 both", BusProtocol::kKind4, "05 09", "05 08", false},
      {"J1939 PGN", BusProtocol::kJ1939, "01 F1 FE 00 00 00 00", "F1 FE 00 06 00 FF", true},
      {"J1939 PGN differs", BusProtocol::kJ1939, "01 F2 FE 00 00 00 00", "F1 FE 00 06 00 FF",
       false},
      {"J1939 source", BusProtocol::kJ1939, "04 00 00 00 00 17 00", "F1 FE 00 06 17 FF", true},
      {"J1939 priority", BusProtocol::kJ1939, "02 00 00 00 03 00 00", "F1 FE 00 06 17 FF", false},
      {"J1939 destination, PDU1", BusProtocol::kJ1939, "08 00 00 00 00 00 25", "00 EA 00 06 17 26",
       false},
      {"J1939 destination ignored for PDU2", BusProtocol::kJ1939, "08 00 00 00 00 00 25",
       "F1 FE 00 06 17 FF", true},
      {"CAN 29-bit under mask", BusProtocol::kCan, "01 FF FF FF 00 18 FE F1 99",
       "01 18 FE F1 00 AA", true},
      {"CAN 29-bit outside mask", BusProtocol::kCan, "01 FF FF FF 00 18 FE F2 00",
       "01 18 FE F1 00 AA", false},
      {"CAN 11-bit compares 2 bytes", BusProtocol::kCan, "00 07 FF 00 00 07 23 FF FF", "00 07 23",
       true},
      {"CAN type must agree", BusProtocol::kCan, "00 00 00 00 00 00 00 00 00", "01 18 FE F1 00",
       false},
  };
  for (const Case& c : cases) {
    const Bytes entry = Hex(c.entry);
    const Bytes message = Hex(c.message);
    // The filter is constructed with the entry size, and Merge uses it to split the bytes it is
    // given into entries.
    AdapterFilter filter(entry.size());
    // A new filter holds no entries and matches nothing, so each match below comes from the merged
    // entry.
    EXPECT_FALSE(filter.Matches(c.protocol, message.data(), message.size())) << c.what;
    ASSERT_TRUE(filter.Merge(entry.data(), entry.size()));
    EXPECT_EQ(filter.Matches(c.protocol, message.data(), message.size()), c.matches) << c.what;
  }
}

TEST(AdapterFilterTest, SetIsASupersetUntilDiscarded) {
  // The sets {80, 81} and {81, 82} merge to {80, 81, 82}.
  AdapterFilter filter(1);
  const Bytes a = Hex("80 81");
  const Bytes b = Hex("81 82");
  ASSERT_TRUE(filter.Merge(a.data(), a.size()));
  ASSERT_TRUE(filter.Merge(b.data(), b.size()));
  EXPECT_EQ(filter.EntryCount(), 3u);  // 81 is kept once
  const uint8_t mid80[] = {0x80};
  EXPECT_TRUE(filter.Matches(BusProtocol::kJ1708, mid80, 1));
  // DiscardAll makes the filter match nothing; PassAll then makes it match everything, whatever
  // entries it held.
  filter.DiscardAll();
  EXPECT_FALSE(filter.Matches(BusProtocol::kJ1708, mid80, 1));
  filter.PassAll();
  EXPECT_TRUE(filter.Matches(BusProtocol::kJ1708, mid80, 1));
  AdapterFilter j1939(7);
  // Two bytes are not a whole 7-byte entry, so the merge fails.
  EXPECT_FALSE(j1939.Merge(a.data(), a.size()));  // not a whole entry
  // There are 300 distinct entries, each with its own PGN. Merges past the limit still return
  // true, but only kMaxEntries are kept, and Overflowed counts the rest.
  for (int i = 0; i < 300; ++i) {
    const uint8_t entry[7] = {1, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0, 0, 0};
    ASSERT_TRUE(j1939.Merge(entry, 7));
  }
  EXPECT_EQ(j1939.EntryCount(), AdapterFilter::kMaxEntries);
  EXPECT_EQ(j1939.Overflowed(), 300 - AdapterFilter::kMaxEntries);
}

// A line reads "(seconds.fraction) interface identifier#data". The fraction is padded to
// microseconds, so 0.5 gives 500000. Eight identifier digits give a 29-bit frame and three give an
// 11-bit frame. Data bytes may be separated by dots. Remote frames, ## lines, identifiers above
// 7FF, more than 8 bytes, bad hex digits and a missing time stamp are all refused.
TEST(CandumpTest, ParsesClassicFramesAndSkipsTheRest) {
  struct Case {
    const char* line;
    bool ok;
    uint64_t timeUs;
    bool extended;
    uint32_t id;
    const char* data;
  } cases[] = {
      {"(1619180563.128100) can0 0CF00400#F19F7D000000F67D", true, 1619180563128100, true,
       0x0CF00400, "F1 9F 7D 00 00 00 F6 7D"},
      {"(0.5) vcan1 123#", true, 500000, false, 0x123, ""},
      {"(1.000001) can0 7FF#11.22.33", true, 1000001, false, 0x7FF, "11 22 33"},
      {"(1.0) can0 123#R", false, 0, false, 0, ""},
      {"(1.0) can0 123##0112233", false, 0, false, 0, ""},
      {"(1.0) can0 800#00", false, 0, false, 0, ""},                  // beyond 11 bits
      {"(1.0) can0 123#001122334455667788", false, 0, false, 0, ""},  // 9 bytes
      {"(1.0) can0 12G#00", false, 0, false, 0, ""},
      {"can0 123#00", false, 0, false, 0, ""},
  };
  for (const Case& c : cases) {
    CandumpFrame frame;
    EXPECT_EQ(ParseCandumpLine(c.line, frame), c.ok) << c.line;
    // The fields of a refused line are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(frame.timeUs, c.timeUs) << c.line;
    EXPECT_EQ(frame.extended, c.extended) << c.line;
    EXPECT_EQ(frame.id, c.id) << c.line;
    EXPECT_EQ(Bytes(frame.data, frame.data + frame.length), Hex(c.data)) << c.line;
  }
}

TEST(CandumpTest, LoadsTheSharedCapture) {
  CandumpLog log;
  // ZEL_SHARED_DATA_DIR gives the directory of the capture that the tests share.
  ASSERT_TRUE(LoadCandump(std::string(ZEL_SHARED_DATA_DIR) + "/j1939/j1939_840.candump.log", log));
  EXPECT_EQ(log.frames.size(), 2645u);
  EXPECT_EQ(log.skippedLines, 0u);
  // In the file's order (the capture's time stamps are not strictly increasing).
  EXPECT_EQ(log.frames.front().id, 0x0CF00400u);
  EXPECT_EQ(log.frames.back().id, 0x18FD0517u);
  EXPECT_EQ(log.frames.back().timeUs, 1619180567142900u);
  EXPECT_EQ(log.frames.back().length, 8);
  // A missing file makes LoadCandump return false; what it leaves in `log` is not checked.
  EXPECT_FALSE(LoadCandump("/nonexistent/file.log", log));
}

}  // namespace
}  // namespace zel::sim
