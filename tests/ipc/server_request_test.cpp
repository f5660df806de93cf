// ServerRequest and InputRecord: the bytes of the 12-byte header and the payload, limits,
// and a round trip through a queue.

#include "ipc/server_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ipc/shared_queue.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

// Copies a byte range into a vector so whole records compare with EXPECT_EQ, and a mismatch prints
// both sequences.
std::vector<uint8_t> Bytes(const uint8_t* data, uint32_t size) {
  return std::vector<uint8_t>(data, data + size);
}

TEST(ServerRequestTest, HeaderBytes) {
  ServerRequest detach;
  ASSERT_TRUE(detach.Build(request::kDetach, 2, 0, 0));
  // Expected layout: bytes 0-1 are the payload length, low byte first; byte 2 is the code, byte 4
  // the client index, byte 5 the wait flag and bytes 8-11 the parameter, low byte first. The other
  // header bytes are zero here.
  EXPECT_EQ(Bytes(detach.Data(), detach.Size()),
            (std::vector<uint8_t>{0x00, 0x00, 0x6A, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0}));

  // A command with a negative command number: the parameter is sign-extended.
  const uint8_t data[] = {0xDE, 0xAD};
  ServerRequest command;
  // -2 as uint32_t is 0xFFFFFFFE, which lands in bytes 8-11 as FE FF FF FF.
  ASSERT_TRUE(command.Build(request::kCommand, 15, 1, static_cast<uint32_t>(int32_t{-2}), data, 2));
  EXPECT_EQ(Bytes(command.Data(), command.Size()),
            (std::vector<uint8_t>{0x02, 0x00, 0x68, 0x00, 0x0F, 0x01, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                  0xDE, 0xAD}));
  EXPECT_EQ(command.Code(), 104);
  EXPECT_EQ(command.ClientIndex(), 15);
  EXPECT_EQ(command.WaitFlag(), 1);
  EXPECT_EQ(command.Parameter(), 0xFFFFFFFEu);
  EXPECT_EQ(command.PayloadLength(), 2);
  // 14 is the 12 header bytes plus the 2-byte payload.
  EXPECT_TRUE(command.IsValid(14));
}

// A record filled field by field (the library's send path reuses one record) has the bytes
// Build gives, and each setter changes its own field only.
TEST(ServerRequestTest, SettersWriteTheFieldsBuildWrites) {
  const uint8_t data[] = {0x01, 0x02, 0x03};
  ServerRequest built;
  ASSERT_TRUE(built.Build(request::kSend, 7, 1, 0x11223344, data, 3));

  ServerRequest stepwise;
  // The fields are set out of header order, and the payload is copied before its length is set, so
  // the comparison below does not depend on call order.
  stepwise.SetWaitFlag(1);
  stepwise.SetParameter(0x11223344);
  stepwise.SetCode(request::kSend);
  stepwise.SetClientIndex(7);
  std::copy(data, data + 3, stepwise.MutablePayload());
  stepwise.SetPayloadLength(3);
  EXPECT_EQ(Bytes(stepwise.Data(), stepwise.Size()), Bytes(built.Data(), built.Size()));

  stepwise.SetParameter(5);
  stepwise.SetCode(request::kCommand);
  // Compared with the built record, only the code byte and the parameter bytes differ; the length,
  // client index, wait flag and payload are kept.
  EXPECT_EQ(Bytes(stepwise.Data(), stepwise.Size()),
            (std::vector<uint8_t>{0x03, 0x00, 0x68, 0x00, 0x07, 0x01, 0, 0, 0x05, 0, 0, 0, 0x01,
                                  0x02, 0x03}));
}

TEST(ServerRequestTest, PayloadLimitIs1988Bytes) {
  std::vector<uint8_t> payload(kMaxPayloadLength + 1, 0x11);
  ServerRequest r;
  ASSERT_TRUE(r.Build(request::kSend, 1, 0, 128, payload.data(), kMaxPayloadLength));
  EXPECT_EQ(r.Size(), kMaxRecordSize);
  EXPECT_FALSE(r.Build(request::kSend, 1, 0, 128, payload.data(), kMaxPayloadLength + 1));
  // A refused Build leaves the previous record, and its size, as they were.
  EXPECT_EQ(r.Size(), kMaxRecordSize);  // unchanged
}

TEST(ServerRequestTest, ValidOnlyWhenTheByteCountMatchesTheHeader) {
  ServerRequest r;
  ASSERT_TRUE(r.Build(request::kConnect, 0, 1, 16 * 8000));
  EXPECT_TRUE(r.IsValid(12));
  EXPECT_FALSE(r.IsValid(0));
  // IsValid holds only for a count of exactly 12 plus the payload length; here that is 12, with no
  // payload.
  EXPECT_FALSE(r.IsValid(13));
}

TEST(ServerRequestTest, RoundTripThroughTheCommandQueue) {
  test::TempPrefix prefix;
  CommandQueue queue;
  const uint8_t timing[] = {0x01, 0x2F};
  ServerRequest sent;
  ASSERT_TRUE(sent.Build(request::kConnect, 7, 1, 16 * 8000, timing, 2));
  ASSERT_TRUE(queue.Put(sent.Data()));
  ServerRequest taken;
  // TakeRecord writes into the request's own buffer and returns the stored size, which IsValid
  // then checks against the header.
  const uint32_t n = queue.TakeRecord(taken.Buffer());
  ASSERT_TRUE(taken.IsValid(n));
  EXPECT_EQ(taken.Code(), 101);
  EXPECT_EQ(taken.ClientIndex(), 7);
  EXPECT_EQ(taken.Parameter(), 128000u);
  EXPECT_EQ(Bytes(taken.Payload(), taken.PayloadLength()), Bytes(timing, 2));
}

TEST(InputRecordTest, TimeStampEchoByteAndMessage) {
  const uint8_t message[] = {0xAA, 0xBB};
  InputRecord plain;
  ASSERT_TRUE(plain.Build(1, 0x00010203, -1, message, 2));
  // With echo -1 no echo byte is written: payload length 6 is the 4-byte time stamp, high byte
  // first, plus the 2-byte message. Byte 4 carries the first argument.
  EXPECT_EQ(Bytes(plain.Data(), plain.Size()),
            (std::vector<uint8_t>{0x06, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x02, 0x03,
                                  0xAA, 0xBB}));
  EXPECT_EQ(InputPayloadTimeStamp(plain.Data() + kRecordHeaderSize), 0x00010203u);

  InputRecord echoed;
  ASSERT_TRUE(echoed.Build(4, 0xFFFFFFFF, 1, message, 2));
  // Echo 1 adds one byte after the stamp, giving length 7; echo 0 also writes that byte, as 0.
  EXPECT_EQ(Bytes(echoed.Data(), echoed.Size()),
            (std::vector<uint8_t>{0x07, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0x01, 0xAA, 0xBB}));
  InputRecord notEcho;
  ASSERT_TRUE(notEcho.Build(4, 5, 0, message, 2));
  EXPECT_EQ(notEcho.Data()[kRecordHeaderSize + 4], 0);
}

TEST(InputRecordTest, MessageLimitLeavesRoomForStampAndEcho) {
  std::vector<uint8_t> message(kMaxPayloadLength, 0x22);
  InputRecord r;
  // The message plus the 4-byte stamp, and the echo byte when present, may not exceed
  // kMaxPayloadLength.
  EXPECT_TRUE(r.Build(0, 1, -1, message.data(), kMaxPayloadLength - 4));
  EXPECT_FALSE(r.Build(0, 1, -1, message.data(), kMaxPayloadLength - 3));
  EXPECT_TRUE(r.Build(0, 1, 0, message.data(), kMaxPayloadLength - 5));
  EXPECT_FALSE(r.Build(0, 1, 1, message.data(), kMaxPayloadLength - 4));
  // The last success was the echoed build: 12 + 4 + 1 + (kMaxPayloadLength - 5) bytes.
  EXPECT_EQ(r.Size(), kMaxRecordSize);  // the last accepted build
}

}  // namespace
}  // namespace zel
