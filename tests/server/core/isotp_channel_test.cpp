// The ISO-TP engine of one client without bus or clock: frames and indications recorded,
// time handed in. What the end-to-end tests cannot pin to the microsecond or reach with the
// simulated ECU: STmin codes, extended addressing, N_As, unexpected PDUs, escaped lengths.

#include <gtest/gtest.h>

#include <vector>

#include "server/core/isotp/isotp_channel.h"

namespace zel::isotp {
namespace {

using Bytes = std::vector<uint8_t>;

// One call to Indicate; the data is copied into its own vector so it stays readable after the
// channel's buffer changes.
struct Recorded {
  uint8_t indication;
  Address address;
  Bytes data;
};

// An output that accepts every frame (SendFrame returns true) and keeps each call in order.
// flowControls[i] belongs to frames[i], so tests check both by the same position.
class Recorder : public ChannelOutput {
 public:
  bool SendFrame(const CanFrame& frame, bool flowControl) override {
    frames.push_back(frame);
    flowControls.push_back(flowControl);
    return true;
  }
  void Indicate(uint8_t indication, const Address& address, const uint8_t* data, uint32_t length,
                bool /*echo*/) override {
    indications.push_back({indication, address, Bytes(data, data + length)});
  }
  void SendFinished(uint32_t notifyId) override { finished.push_back(notifyId); }

  std::vector<CanFrame> frames;
  std::vector<bool> flowControls;
  std::vector<Recorded> indications;
  std::vector<uint32_t> finished;
};

Bytes Data(const CanFrame& f) { return Bytes(f.data, f.data + f.length); }

// The length byte is the vector size and the bytes are copied as given, so callers pass only what
// fits a CAN frame.
CanFrame Frame(uint32_t id, Bytes data, bool extended = false) {
  CanFrame f;
  f.extended = extended;
  f.id = id;
  f.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

// type, in, in address, out, out address, BS, STmin, STmin for sending
Bytes Entry(uint8_t type, uint32_t in, uint8_t inExt, uint32_t out, uint8_t outExt, uint8_t bs,
            uint8_t stmin, uint16_t stminTx = 0xFFFF) {
  // Builds a 15-byte flow-control record: type, incoming id as four big-endian bytes, incoming
  // address byte, outgoing id and address byte the same way, BS, STmin, then the sending STmin low
  // byte first. For example, Entry(0, 0x7E8, 0, 0x7E0, 0, 0, 0) starts 00 00 00 07 E8 00 and ends
  // FF FF from the default stminTx.
  return {type,
          static_cast<uint8_t>(in >> 24),  static_cast<uint8_t>(in >> 16),
          static_cast<uint8_t>(in >> 8),   static_cast<uint8_t>(in),
          inExt,
          static_cast<uint8_t>(out >> 24), static_cast<uint8_t>(out >> 16),
          static_cast<uint8_t>(out >> 8),  static_cast<uint8_t>(out),
          outExt,
          bs,
          stmin,
          static_cast<uint8_t>(stminTx & 0xFF), static_cast<uint8_t>(stminTx >> 8)};
}

// A client message as Send takes it: type, four big-endian id bytes, address byte, then data. For
// example, Message(0, 0x7E0, 0, {0x3E, 0x00}) gives 00 00 00 07 E0 00 3E 00.
Bytes Message(uint8_t type, uint32_t id, uint8_t ext, const Bytes& data) {
  Bytes m;
  m.reserve(6 + data.size());
  m.push_back(type);
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(id >> shift));
  m.push_back(ext);
  for (uint8_t b : data) m.push_back(b);
  return m;
}

// Byte i holds i + 1, so every payload byte shows its position; Counting(20) gives 1..20.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

TEST(IsoTpChannel, SegmentsBySeparationTimeCodesAndBlockSize) {
  struct Case {
    uint8_t stmin;
    uint64_t gapUs;
  };
  // Each case pairs an STmin code with the wait the channel must keep, in microseconds, between
  // consecutive frames. 0x05 waits 5000, 0xF1 and 0xF9 wait 100 and 900, 0x80 is expected to wait
  // 127000, and 0x00 waits nothing.
  for (const Case c : {Case{0x05, 5000}, Case{0xF1, 100}, Case{0xF9, 900}, Case{0x80, 127000},
                       Case{0x00, 0}}) {
    SCOPED_TRACE(c.stmin);
    IsoTpChannel channel;
    Recorder out;
    const Bytes entry = Entry(0, 0x7E8, 0, 0x7E0, 0, 0, 0);
    ASSERT_EQ(channel.AddFlowControls(entry.data(), entry.size()), 0);
    // 20 bytes split as 6 in the First Frame (1..6), then 7 in each Consecutive Frame: 7..13 and
    // 14..20.
    const Bytes m = Message(0, 0x7E0, 0, Counting(20));  // FF + 2 CFs
    channel.Send(m.data(), m.size(), 7, out, 1000);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(Data(out.frames[0]), (Bytes{0x10, 20, 1, 2, 3, 4, 5, 6}));
    // The First Frame must be confirmed before the channel acts on the Flow Control that answers
    // it.
    channel.OnConfirmed(out, 1100);
    // Flow Control: continue, block size 2, the STmin of the case.
    channel.OnFrame(Frame(0x7E8, {0x30, 2, c.stmin}), out, 2000);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(Data(out.frames[1]), (Bytes{0x21, 7, 8, 9, 10, 11, 12, 13}));
    channel.OnConfirmed(out, 2100);
    // With a gap, the deadline counts from the confirmation of the first Consecutive Frame; for
    // 0x05 that is 2100 + 5000 = 7100. With no gap, the third frame already left on that
    // confirmation.
    if (c.gapUs != 0) {
      EXPECT_EQ(channel.NextDeadline(), 2100 + c.gapUs);
      channel.OnTime(out, 2100 + c.gapUs - 1);
      EXPECT_EQ(out.frames.size(), 2u);  // not before STmin
      channel.OnTime(out, 2100 + c.gapUs);
    }
    ASSERT_EQ(out.frames.size(), 3u);
    EXPECT_EQ(Data(out.frames[2]), (Bytes{0x22, 14, 15, 16, 17, 18, 19, 20}));
    channel.OnConfirmed(out, 200000);
    // The confirmation, then the echo of the message (delivered only to a client with echo).
    ASSERT_EQ(out.indications.size(), 2u);
    EXPECT_EQ(out.indications[0].indication, iso15765::kConfirm);
    EXPECT_EQ(out.indications[0].data, Bytes{0});
    EXPECT_EQ(out.indications[1].data, Counting(20));
    // 7 is the notify id handed to Send above, reported once the whole message is through.
    EXPECT_EQ(out.finished, std::vector<uint32_t>{7});
  }
}

TEST(IsoTpChannel, ExtendedAddressingCarriesTheAddressByteAndSixBytesASingleFrame) {
  IsoTpChannel channel;
  Recorder out;
  const Bytes entry = Entry(2, 0x7E8, 0xF1, 0x7E0, 0x10, 0, 0);
  ASSERT_EQ(channel.AddFlowControls(entry.data(), entry.size()), 0);
  // Pass-all lets the channel take incoming frames; a fresh channel drops them, as the filter test
  // below shows.
  channel.SetPassAll();
  Bytes m = Message(2, 0x7E0, 0x10, Counting(6));
  channel.Send(m.data(), m.size(), 0, out, 0);
  ASSERT_EQ(out.frames.size(), 1u);
  // With extended addressing, the address byte comes before the PCI, so a Single Frame holds at
  // most 6 bytes.
  EXPECT_EQ(Data(out.frames[0]), (Bytes{0x10, 0x06, 1, 2, 3, 4, 5, 6}));
  channel.OnConfirmed(out, 10);
  m = Message(2, 0x7E0, 0x10, Counting(7));  // 7 bytes: segmented
  channel.Send(m.data(), m.size(), 0, out, 20);
  // 7 bytes need a First Frame: address 0x10, PCI 0x10, length 7, then the first 5 bytes.
  EXPECT_EQ(Data(out.frames[1]), (Bytes{0x10, 0x10, 0x07, 1, 2, 3, 4, 5}));

  // A segmented message from the ECU: our Flow Control carries the outgoing address.
  channel.OnFrame(Frame(0x7E8, {0xF1, 0x10, 0x08, 9, 8, 7, 6, 5}), out, 100);
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_TRUE(out.flowControls[2]);
  EXPECT_EQ(Data(out.frames[2]), (Bytes{0x10, 0x30, 0, 0, 0, 0, 0, 0}));
  // A frame for another address is not ours.
  channel.OnFrame(Frame(0x7E8, {0xF2, 0x21, 1, 2, 3}), out, 110);
  // 5 bytes from the First Frame plus these 3 complete the announced 8.
  channel.OnFrame(Frame(0x7E8, {0xF1, 0x21, 4, 3, 2}), out, 120);
  ASSERT_EQ(out.indications.size(), 4u);  // confirmation, echo, FF indication, message
  EXPECT_EQ(out.indications[2].indication, iso15765::kFirstFrameIndication);
  EXPECT_EQ(out.indications[3].indication, iso15765::kActualMessage);
  EXPECT_EQ(out.indications[3].address.ext, 0xF1);
  EXPECT_EQ(out.indications[3].data, (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));
}

// Each case must produce exactly one indication of its kind whose data is the single error code.
TEST(IsoTpChannel, ErrorsEndInTheirIndications) {
  const Bytes entry = Entry(0, 0x7E8, 0, 0x7E0, 0, 0, 0);
  struct Case {
    const char* name;
    void (*drive)(IsoTpChannel&, Recorder&);
    uint8_t indication;
    uint8_t code;
  };
  const Case cases[] = {
      {"our frame never confirmed: N_As",
       [](IsoTpChannel& c, Recorder& o) {
         const Bytes m = Message(0, 0x7E0, 0, {0x3E, 0x00});
         c.Send(m.data(), m.size(), 0, o, 0);
         // The N_As timeout counts from the send at 0: nothing at 999999 µs, the timeout at
         // 1000000.
         c.OnTime(o, 999999);
         EXPECT_TRUE(o.indications.empty());
         c.OnTime(o, 1000000);
       },
       iso15765::kConfirm, iso15765::kNTimeoutA},
      {"reserved flow status",
       [](IsoTpChannel& c, Recorder& o) {
         const Bytes m = Message(0, 0x7E0, 0, Counting(10));
         c.Send(m.data(), m.size(), 0, o, 0);
         c.OnConfirmed(o, 1);
         // Flow status 5 lies beyond continue (0), wait (1) and overflow (2).
         c.OnFrame(Frame(0x7E8, {0x35, 0, 0}), o, 2);
       },
       iso15765::kConfirm, iso15765::kNInvalidFs},
      {"segmented send without a flow-control entry for its target",
       [](IsoTpChannel& c, Recorder& o) {
         // The only entry sends to 0x7E0, so a 10-byte message to 0x7E1 cannot be segmented and
         // fails at once.
         const Bytes m = Message(0, 0x7E1, 0, Counting(10));
         c.Send(m.data(), m.size(), 0, o, 0);
       },
       iso15765::kConfirm, iso15765::kNError},
      {"a new First Frame while one is under way",
       [](IsoTpChannel& c, Recorder& o) {
         c.OnFrame(Frame(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}), o, 0);
         c.OnFrame(Frame(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}), o, 10);
       },
       iso15765::kReceiveErrorIndication, iso15765::kNUnexpectedPdu},
      {"a First Frame announcing more than 4095 bytes",
       [](IsoTpChannel& c, Recorder& o) {
         // A zero 12-bit length escapes to the next four bytes: 00 00 10 00 is 4096. The channel
         // refuses it with an overflow Flow Control (0x32).
         c.OnFrame(Frame(0x7E8, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 1, 2}), o, 0);
         EXPECT_EQ(Data(o.frames.back()), (Bytes{0x32, 0, 0, 0, 0, 0, 0, 0}));
       },
       iso15765::kReceiveErrorIndication, iso15765::kNBufferOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsoTpChannel channel;
    Recorder out;
    ASSERT_EQ(channel.AddFlowControls(entry.data(), entry.size()), 0);
    channel.SetPassAll();
    c.drive(channel, out);
    int matching = 0;
    for (const Recorded& r : out.indications) {
      if (r.indication == c.indication && r.data == Bytes{c.code}) ++matching;
    }
    EXPECT_EQ(matching, 1);
  }
}

TEST(IsoTpChannel, FiltersAndFlowControlEntriesDecideWhatIsTaken) {
  IsoTpChannel channel;
  Recorder out;
  // Discarding (as after connect): a Single Frame from anyone is dropped.
  channel.OnFrame(Frame(0x7E8, {0x02, 0x7E, 0x00}), out, 0);
  EXPECT_TRUE(out.indications.empty());
  // A filter for 7E8: its Single Frames are taken, its First Frames are not acknowledged
  // without a flow-control entry.
  const Bytes filter{0, 0, 0, 0x07, 0xFF, 0, 0, 0, 0x07, 0xE8, 0};
  ASSERT_EQ(channel.AddFilters(filter.data(), filter.size()), 0);
  channel.OnFrame(Frame(0x7E9, {0x02, 0x7E, 0x00}), out, 0);
  // 0x7E8 passes the filter but has no flow-control entry, so no Flow Control answers its First
  // Frame.
  channel.OnFrame(Frame(0x7E8, {0x10, 0x20, 1, 2, 3, 4, 5, 6}), out, 0);
  EXPECT_TRUE(out.frames.empty());
  EXPECT_TRUE(out.indications.empty());
  channel.OnFrame(Frame(0x7E8, {0x02, 0x7E, 0x00}), out, 0);
  ASSERT_EQ(out.indications.size(), 1u);
  EXPECT_EQ(out.indications[0].data, (Bytes{0x7E, 0x00}));
  // 16 entries fit, the 17th does not.
  for (uint32_t i = 0; i < 16; ++i) {
    const Bytes e = Entry(1, 0x18DAF100 + i, 0, 0x18DA00F1 + (i << 8), 0, 0, 0);
    ASSERT_EQ(channel.AddFlowControls(e.data(), e.size()), 0);
  }
  // Same incoming id as the first entry, so it overwrites that entry (now BS 4) and needs no new
  // place.
  const Bytes again = Entry(1, 0x18DAF100, 0, 0x18DA00F1, 0, 4, 0);  // replaces, fits
  EXPECT_EQ(channel.AddFlowControls(again.data(), again.size()), 0);
  const Bytes extra = Entry(1, 0x18DAF1FF, 0, 0x18DAFFF1, 0, 0, 0);
  // A seventeenth distinct incoming id is refused with code 161.
  EXPECT_EQ(channel.AddFlowControls(extra.data(), extra.size()), 161);
}

}  // namespace
}  // namespace zel::isotp
