// The simulated adapter's virtual null-modem with a real host end (the platform's serial
// line) on its socket: what becomes of a frame the host does not take.

#include "zelsim/serial_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_line.h"
#include "server/link/frame_channel.h"
#include "server/link/message_catalogue.h"
#include "support/temp_prefix.h"
#include "zelsim/device_socket.h"

namespace zel::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A host frame built by the server's encoder (no J1708 transmits: the sequence stays unused).
Bytes HostFrame(int32_t kind, uint16_t code) {
  uint8_t body[kFrameBufferSize];
  int32_t length = 0;
  J1708Sequence sequence;
  EXPECT_TRUE(EncodeMessage(kind, code, body, length, 0, sequence));
  uint8_t frame[kFrameCapacity];
  const size_t n = BuildFrame(body, static_cast<size_t>(length), frame, sizeof frame);
  return Bytes(frame, frame + n);
}

// Received bus messages in a frame from the adapter, as the server's frame layer unframes it
// (batch records other than transmit confirmations); 0 for any other frame.
size_t TrafficRecordsIn(const Bytes& frame) {
  uint8_t body[kFrameBufferSize];
  const int32_t length =
      FrameChannel::Unframe(frame.data(), static_cast<int32_t>(frame.size()), body);
  if (length < 4 || body[0] != 0x0D) return 0;
  size_t records = 0;
  for (size_t offset = 3; offset < static_cast<size_t>(length - 1);) {
    const bool confirmation = body[offset] == 0x15;
    offset += confirmation ? 3 : ((body[offset + 1] | body[offset + 2] << 8) + 4) & 0x7FF;
    if (!confirmation) ++records;
  }
  return records;
}

// The device at the end of a virtual null-modem (no line time, no gap) in a prefix of its own,
// and the host's line open on it at the device's speed.
class SerialDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SerialDeviceOptions options;
    options.gapMs = 0;
    options.wireTime = false;
    std::string error;
    device = SerialDevice::NullModem(adapter, prefix.Path() + "/line.sock", options, error);
    ASSERT_NE(device, nullptr) << error;
    ASSERT_TRUE(LinkDosDevice("com7", device->Path(), error)) << error;
    ASSERT_EQ(line.Open("COM7"), platform::SerialOpenResult::kOpened);
    ASSERT_TRUE(line.Configure(9600, true, true));
    const auto connectBy = Clock::now() + std::chrono::seconds(30);
    while (!device->HostConnected() && Clock::now() < connectBy) {
      uint32_t events = 0;
      line.WaitEvent(10, events);
    }
    ASSERT_TRUE(device->HostConnected());
  }

  test::TempPrefix prefix;
  SimAdapter adapter;
  std::unique_ptr<SerialDevice> device;
  platform::SerialLine line;
};

// The host has opened the line and then reads nothing.
TEST_F(SerialDeviceTest, AFrameTheHostHasNoRoomForCountsItsMessagesAsDropped) {
  for (const Bytes& f : {HostFrame(3, 8), HostFrame(3, 0x80)}) {
    adapter.FromHost(f.data(), f.size());
  }
  // Large J1939 messages, two to a batch frame: far more than the socket and the host's
  // receive queue hold.
  constexpr size_t kMessages = 200;
  std::vector<uint8_t> data(1785, 0x5A);
  for (size_t i = 0; i < kMessages; ++i) {
    adapter.Receive(
        BusMessage::J1939(0xEF00, 6, static_cast<uint8_t>(i), 0x80, data.data(), data.size()));
  }
  ASSERT_EQ(adapter.Stats().trafficRecords, kMessages);

  const auto lossBy = Clock::now() + std::chrono::seconds(60);
  while (adapter.Stats().trafficDropped == 0 && Clock::now() < lossBy) {
    uint32_t events = 0;
    line.WaitEvent(10, events);
  }
  ASSERT_GT(adapter.Stats().trafficDropped, 0u) << "no frame was given up";

  // Now the host reads: every message either reached the line or is counted as dropped.
  size_t delivered = 0;
  uint64_t dropped = 0;
  const auto drainBy = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < drainBy) {
    uint8_t buffer[8192];
    uint32_t count = 0;
    line.ReadAvailable(buffer, sizeof buffer, 10, count);
    delivered = 0;
    for (const auto& departure : device->Departures()) {
      delivered += TrafficRecordsIn(departure.bytes);
    }
    dropped = adapter.Stats().trafficDropped;
    if (delivered + dropped == kMessages && !adapter.HasToHost()) break;
  }
  EXPECT_EQ(delivered + dropped, kMessages) << delivered << " delivered, " << dropped << " dropped";
  EXPECT_LT(dropped, kMessages);
  EXPECT_TRUE(device->HostConnected()) << "the host stayed: the frames were lost for want of room";
}

// The host end skips its socket after finding it empty until poll() reports it readable:
// whatever comes meanwhile, data or a modem change, must still reach the next wait, and a
// read with no time left still looks for it.
TEST_F(SerialDeviceTest, WhatComesAfterTheLineWasFoundEmptyIsNotMissed) {
  // Reads and looks until the line has nothing more: the socket was found empty.
  auto drain = [&] {
    uint8_t buffer[256];
    uint32_t count = 0;
    do {
      line.ReadAvailable(buffer, sizeof buffer, 20, count);
    } while (count > 0);
    uint32_t status = 0;
    line.ModemStatus(status);
    line.ArmEvents();
    uint32_t events = 0;
    return line.WaitEvent(0, events) == platform::LineIo::kTimedOut;
  };
  // Waits, without looking at the host end, until the device has sent `n` frames in all.
  auto departed = [&](size_t n) {
    const auto by = Clock::now() + std::chrono::seconds(10);
    while (device->Departures().size() < n && Clock::now() < by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return device->Departures().size() >= n;
  };
  // A wait that the line cannot end by itself: only what came can end it in time.
  constexpr uint32_t kLongWaitMs = 20000;

  ASSERT_TRUE(drain());
  size_t sent = device->Departures().size();
  device->SendRaw({0x01, 0x02, 0x03});
  ASSERT_TRUE(departed(++sent));
  uint32_t events = 0;
  EXPECT_EQ(line.WaitEvent(kLongWaitMs, events), platform::LineIo::kDone);
  EXPECT_NE(events & platform::kLineEventRxChar, 0u);

  ASSERT_TRUE(drain());
  device->SendRaw({0x04, 0x05});
  ASSERT_TRUE(departed(++sent));
  uint8_t buffer[16];
  uint32_t count = 0;
  EXPECT_EQ(line.ReadAvailable(buffer, sizeof buffer, 0, count), platform::LineIo::kDone);
  EXPECT_EQ(count, 2u);

  ASSERT_TRUE(drain());
  device->SetCarrier(false);
  const auto dropBy = Clock::now() + std::chrono::seconds(10);
  while ((device->ModemLines() & platform::kModemRlsd) != 0 && Clock::now() < dropBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(device->ModemLines() & platform::kModemRlsd, 0u);
  events = 0;
  EXPECT_EQ(line.WaitEvent(kLongWaitMs, events), platform::LineIo::kDone);
  EXPECT_NE(events & platform::kLineEventRlsd, 0u);
  uint32_t status = platform::kModemRlsd;
  ASSERT_TRUE(line.ModemStatus(status));
  EXPECT_EQ(status & platform::kModemRlsd, 0u);
}

}  // namespace
}  // namespace zel::sim
