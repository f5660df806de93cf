// ParallelPort against the simulated adapter behind the emulated parallel-port driver, with
// the port's I/O and monitor threads running as in the server.

#include "server/link/parallel_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/frame_checksum.h"
#include "server/link/adapter_link_state.h"
#include "server/link/frame_link.h"
#include "server/link/link_test_support.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "zelsim/device_socket.h"
#include "zelsim/parallel_device.h"

namespace zel {
namespace {

using test::Bytes;
using test::Hex;
using test::Record;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since start, used for the timing lower bounds below.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Simulator options with the request-driven answer style, used by every ParallelRig.
sim::SimOptions RequestDriven() {
  sim::SimOptions options;
  options.style = sim::AnswerStyle::kRequestDriven;
  return options;
}

// An adapter identity whose device ID string is id, for the Open cases that vary the manufacturer
// field.
sim::AdapterIdentity WithDeviceId(const char* id) {
  sim::AdapterIdentity identity;
  identity.deviceId = id;
  return identity;
}

// Ports that take the operating system for a Windows 9x one.
class Win9xFactory final : public PortFactory {
 public:
  // The version word puts 4 in the low byte and 10 in the next byte (0x0A04) with the top bit set,
  // agreeing with major 4 and minor 10 on the Win32 Windows platform.
  std::unique_ptr<Port> Create(PortKind, RawFrameSink& sink, AdapterLinkState& state,
                               const char* name) override {
    platform::OsVersion version;
    version.major = 4;
    version.minor = 10;
    version.platformId = platform::kPlatformWin32Windows;
    version.versionWord = 0x80000000u | 4u | 10u << 8;
    return std::make_unique<ParallelPort>(sink, state, name, version);
  }
};

// The simulated adapter behind an emulated driver that dosdevices/<link> leads to.
class ParallelRig : public test::LinkRig {
 public:
  // Listens on a socket under the fresh prefix and links the dosdevices name to it. Failures are
  // reported without stopping the test, so a missing device shows up in the test's later checks.
  explicit ParallelRig(const char* link = "zel1",
                       const sim::AdapterIdentity& identity = sim::AdapterIdentity{})
      : adapter(RequestDriven(), identity) {
    std::string error;
    device = sim::ParallelDevice::Listen(adapter, prefix.Path() + "/lpt.sock", error);
    EXPECT_NE(device, nullptr) << error;
    if (device) {
      EXPECT_TRUE(sim::LinkDosDevice(link, device->Path(), error)) << error;
    }
  }

  std::unique_ptr<FrameLink> Connect(const char* portName = "LPT1") {
    return LinkRig::Connect(portName);
  }
  std::unique_ptr<FrameLink> Connect(const char* portName, PortFactory& factory) {
    return LinkRig::Connect(portName, factory);
  }
  // Returns null if the FrameLink's channel holds something other than a ParallelPort.
  static ParallelPort* PortOf(FrameLink& link) {
    return dynamic_cast<ParallelPort*>(link.Channel().GetPort());
  }

  // Counts the device's received writes whose first byte is type, so retransmissions of one
  // request are each counted.
  size_t WritesBeginning(uint8_t type) {
    size_t n = 0;
    for (const auto& w : device->Writes()) n += !w.bytes.empty() && w.bytes[0] == type;
    return n;
  }

  sim::SimAdapter adapter;
  std::unique_ptr<sim::ParallelDevice> device;
};

// The driver name follows the port name: LPTn maps to \\.\ZELn, other names containing LPT are
// used as they stand, and a name over 19 characters is refused with no device name. Only the full
// MANUFACTURER key naming one of the two makers in the table is accepted.
TEST(ParallelPortTest, OpenAnswersEachStatus) {
  struct Case {
    const char* what;
    const char* portName;
    const char* link;
    const char* deviceId;
    int16_t status;
    const char* driver;  // the device name Open used
  } cases[] = {
      {"maker's ID with more keys", "LPT1", "zel1", "MANUFACTURER:ZELCOM;COMMAND SET:ZEL;",
       PortStatus::kOpen, "\\\\.\\ZEL1"},
      {"customer edition's ID", "LPT3", "zel3", "MANUFACTURER:ZELOEM;MODEL:X;", PortStatus::kOpen,
       "\\\\.\\ZEL3"},
      {"any other name with LPT is the driver's own", "MYLPT", "mylpt", "MANUFACTURER:ZELCOM;",
       PortStatus::kOpen, "MYLPT"},
      {"manufacturer under the short key", "LPT1", "zel1", "MFG:ZELCOM;CMD:ZEL;",
       PortStatus::kNoAdapter, "\\\\.\\ZEL1"},
      {"ID cut short", "LPT1", "zel1", "MANUFACTURER:ZELCO", PortStatus::kNoAdapter, "\\\\.\\ZEL1"},
      {"another maker", "LPT1", "zel1", "MANUFACTURER:OTHERS;", PortStatus::kNoAdapter,
       "\\\\.\\ZEL1"},
      {"no driver", "LPT2", "zel1", "MANUFACTURER:ZELCOM;", PortStatus::kNotFound, "\\\\.\\ZEL2"},
      {"name longer than 19 characters", "LPT1,0x378..........", "zel1", "MANUFACTURER:ZELCOM;",
       PortStatus::kNotFound, ""},
  };
  for (const Case& c : cases) {
    ParallelRig rig(c.link, WithDeviceId(c.deviceId));
    auto link = rig.Connect(c.portName);
    EXPECT_EQ(link->OpenStatus(), c.status) << c.what;
    EXPECT_STREQ(ParallelRig::PortOf(*link)->DeviceName(), c.driver) << c.what;
  }

  // The last checks share one rig. Unplugged, the adapter fails Open, and once it is replugged a
  // second FrameLink cannot open the driver while the first one holds it.
  ParallelRig rig;
  rig.adapter.Unplug();
  EXPECT_EQ(rig.Connect()->OpenStatus(), PortStatus::kNoAdapter) << "adapter unplugged";
  rig.adapter.Replug();
  auto first = rig.Connect();
  ASSERT_EQ(first->OpenStatus(), PortStatus::kOpen);
  EXPECT_EQ(rig.Connect()->OpenStatus(), PortStatus::kNotFound) << "driver held by another";
}

// The I/O base defaults to 0x378, and a 0x parameter replaces it. 0X2g78 reads as 0x278, 0x3BD
// reaches the driver but fails, and 888 without 0x never reaches the driver, leaving both bases at
// 0.
TEST(ParallelPortTest, OnWindows9xHandsTheIoBaseToTheVirtualDevice) {
  struct Case {
    const char* portName;
    int16_t status;
    uint16_t ioBase;    // what the driver was given
    bool driverOpened;  // a parameter without 0x is refused before the driver
  } cases[] = {
      {"LPT1", PortStatus::kOpen, 0x378, true},
      {"LPT1,0x3BC", PortStatus::kOpen, 0x3BC, true},
      {"LPT1,0X2g78", PortStatus::kOpen, 0x278, true},
      {"LPT1,0x3BD", PortStatus::kNotFound, 0x3BD, true},
      {"LPT1,888", PortStatus::kNotFound, 0, false},
  };
  for (const Case& c : cases) {
    ParallelRig rig("ruzuve.vxd");
    Win9xFactory factory;
    auto link = rig.Connect(c.portName, factory);
    EXPECT_EQ(link->OpenStatus(), c.status) << c.portName;
    EXPECT_EQ(ParallelRig::PortOf(*link)->IoBase(), c.ioBase) << c.portName;
    EXPECT_EQ(rig.device->IoBase(), c.driverOpened ? c.ioBase : 0) << c.portName;
    if (c.status != PortStatus::kOpen) continue;
    // Frames go through the virtual device's write and read codes.
    ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
    EXPECT_EQ(rig.WaitRecord(0x12).payload, Hex("31")) << c.portName;
  }
}

TEST(ParallelPortTest, AFrameGoesOutAndItsAnswerComesBackThroughOnBytes) {
  ParallelRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  // Status request 0x11 comes back as record 0x12 with payload 31, through the port's thread and
  // OnBytes.
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  EXPECT_EQ(rig.WaitRecord(0x12).payload, Hex("31"));
  uint8_t data[40] = {};
  // Transact takes the reply directly, and 32 is the size of the J1939 information area.
  EXPECT_EQ(link->Transact(3, 0x24, data, 0, sizeof data), 32) << "J1939 information area";
  // Redetect with the adapter present must report exactly one status, present (2).
  link->Redetect();
  ASSERT_TRUE(test::WaitUntil([&] { return !rig.LinkReports().empty(); }));
  EXPECT_EQ(rig.LinkReports(), std::vector<uint8_t>{2});
}

// FailNextRequests(n) makes the adapter answer negatively n times. With 5, the sixth write
// succeeds. With 6, every try fails, the sixth negative is handed up, and the port then asks for
// status.
TEST(ParallelPortTest, RetransmitsNegativeAnswersAndAsksForStatusAfterTheSixth) {
  struct Case {
    uint32_t negatives;
    std::vector<int16_t> handedUp;  // records the controller sees, in order
    size_t statusRequests;
  } cases[] = {
      {5, {0x12}, 0},
      // The sixth goes up as a negative record; the status answer with no link open means
      // the adapter was reset: lost and present at once.
      {6, {kRecordNegative, kRecordLinkStatus, kRecordLinkStatus}, 1},
  };
  for (const Case& c : cases) {
    ParallelRig rig;
    auto link = rig.Connect();
    ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
    rig.adapter.FailNextRequests(c.negatives);
    const auto start = Clock::now();
    ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
    ASSERT_TRUE(test::WaitUntil([&] { return rig.sink.Count() >= c.handedUp.size(); }));
    // Five retransmissions, 50, 100, 150, 200 and 250 ms apart at least.
    EXPECT_GE(MsSince(start), 750) << c.negatives;
    std::vector<int16_t> types;
    for (const Record& r : rig.sink.Copy()) types.push_back(r.type);
    EXPECT_EQ(types, c.handedUp) << c.negatives;
    // Both cases write the request six times: the first send plus five retransmissions.
    EXPECT_EQ(rig.WritesBeginning(0x11), 6u) << c.negatives;
    EXPECT_EQ(rig.WritesBeginning(0x02), c.statusRequests) << c.negatives;
    if (c.statusRequests > 0) {
      EXPECT_EQ(rig.LinkReports(), (std::vector<uint8_t>{0, 2}));
    }
  }
}

// Reply mode is set directly, and the write and read go to the port itself rather than through
// FrameLink, so the negative record that replaces the cut answer is read whole.
TEST(ParallelPortTest, AnAnswerWithoutItsEndBecomesANegativeRecord) {
  ParallelRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  ParallelPort* port = ParallelRig::PortOf(*link);
  port->SetReplyMode(true);
  rig.adapter.TruncateNextFrames(1);
  // Request 0x11, then its checksum EF (0x11 + 0xEF = 0x100), then the end marker 10 03.
  const Bytes request = Hex("11 EF 10 03");
  ASSERT_EQ(port->Write(request.data(), 4), 4);
  uint8_t reply[64];
  // The five bytes close under the same rule, since 0x0E + 0x12 + 0xE0 = 0x100, followed by 10 03.
  ASSERT_EQ(port->ReadReply(reply, sizeof reply), 5);
  // The answer 12 31 BD lost its end marker: 0E, its first byte, checksum, end marker.
  EXPECT_EQ(Bytes(reply, reply + 5), Hex("0E 12 E0 10 03"));
}

// A read that succeeds with zero bytes must count as no answer. The adapter is reported lost, and
// nothing partial is handed up.
TEST(ParallelPortTest, AnEmptyReadIsNoAnswer) {
  ParallelRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  rig.WaitRecord(0x12);

  rig.adapter.SetStalled(true);  // the driver's reads now succeed with no bytes
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  ASSERT_TRUE(test::WaitUntil([&] { return !rig.LinkReports().empty(); }));
  rig.adapter.SetStalled(false);
  // The device ID still answers: present again after two readings 50 ms apart.
  ASSERT_TRUE(test::WaitUntil([&] { return rig.LinkReports().size() >= 2; }));
  EXPECT_EQ(rig.LinkReports(), (std::vector<uint8_t>{0, 2}));
  // Neither the previous answer nor a negative record made of its remains went up.
  size_t answers = 0;
  for (const Record& r : rig.sink.Copy()) {
    answers += r.type == 0x12;
    EXPECT_NE(r.type, kRecordNegative);
  }
  EXPECT_EQ(answers, 1u);
}

// Unplugging is noticed on the next send. After the replug, present is reported only once the
// device ID reads back twice, and then writes are accepted again.
TEST(ParallelPortTest, ReportsTheAdapterLostAndFoundAgain) {
  ParallelRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  ParallelPort* port = ParallelRig::PortOf(*link);
  rig.adapter.Unplug();
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  ASSERT_TRUE(test::WaitUntil([&] { return !rig.LinkReports().empty(); }));
  const Bytes request = Hex("11 EF 10 03");
  EXPECT_EQ(port->Write(request.data(), 4), 0) << "writes are refused while the adapter is away";

  const auto replugged = Clock::now();
  rig.adapter.Replug();
  ASSERT_TRUE(test::WaitUntil([&] { return rig.LinkReports().size() >= 2; }));
  EXPECT_GE(MsSince(replugged), 50) << "the device ID must read back twice, 50 ms apart";
  EXPECT_EQ(rig.LinkReports(), (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(port->Write(request.data(), 4), 4);
  rig.WaitRecord(0x12);
}

// Destroying the device takes the driver away. The port reports the loss and then, with a new
// device on the same path, reports present again under the same FrameLink.
TEST(ParallelPortTest, FindsADriverStartedAnew) {
  ParallelRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  const std::string path = rig.device->Path();
  rig.device.reset();  // the simulator ends
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  ASSERT_TRUE(test::WaitUntil([&] { return rig.LinkReports().size() == 1; }));

  std::string error;
  rig.device = sim::ParallelDevice::Listen(rig.adapter, path, error);
  ASSERT_NE(rig.device, nullptr) << error;
  ASSERT_TRUE(test::WaitUntil([&] { return rig.LinkReports().size() == 2; }));
  EXPECT_EQ(rig.LinkReports(), (std::vector<uint8_t>{0, 2}));
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  rig.WaitRecord(0x12);
}

// A J1708 transmit frame of exactly `size` bytes (no byte needs escaping).
Bytes J1708Frame(size_t size, uint8_t fill) {
  // Layout: 30, count size-7, 01, 03, then size-7 fill bytes, the checksum, and 10 03. For size 20
  // that is 4 + 13 + 1 + 2 bytes. The count must fit in one byte, so size stays below 263.
  Bytes frame = {0x30, static_cast<uint8_t>(size - 7), 0x01, 0x03};
  while (frame.size() < size - 3) frame.push_back(fill);
  uint8_t cs = FrameChecksum(frame.data(), frame.size());
  // A checksum of 0x10 would be the end marker's first byte. Raising the first fill byte by one
  // and lowering the checksum by one keeps the byte sum and the size unchanged.
  if (cs == 0x10) {
    frame[4] = static_cast<uint8_t>(frame[4] + 1);
    cs = static_cast<uint8_t>(cs - 1);
  }
  frame.insert(frame.end(), {cs, 0x10, 0x03});
  return frame;
}

// Once the link state's write count reaches 101, each J1708 frame sets extraTickDelay from its
// size: 50 after a 150-byte frame and 0 after a 90-byte one. The next write waits accordingly.
TEST(ParallelPortTest, PacesJ1708FramesAfterTheFirstHundredAndOne) {
  ParallelRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  ParallelPort* port = ParallelRig::PortOf(*link);
  // Writes one frame, then returns the device's millisecond timestamp once that frame appears as
  // the device's latest write.
  auto send = [&](const Bytes& frame) {
    const size_t before = rig.device->Writes().size();
    EXPECT_EQ(port->Write(frame.data(), static_cast<int32_t>(frame.size())),
              static_cast<int32_t>(frame.size()));
    uint64_t at = 0;
    EXPECT_TRUE(test::WaitUntil([&] {
      const auto writes = rig.device->Writes();
      if (writes.size() <= before || writes.back().bytes != frame) return false;
      at = writes.back().ms;
      return true;
    }));
    return at;
  };

  // The link state is fresh: no frame written yet.
  rig.state.extraTickDelay = 7;
  // This first frame is also 150 bytes, yet it must leave extraTickDelay at 7.
  send(J1708Frame(150, 0x81));
  while (rig.state.writeCount.load() < 101) send(J1708Frame(20, 0x82));
  EXPECT_EQ(rig.state.extraTickDelay.load(), 7u)
      << "the first 101 frames are neither paced nor counted";
  const uint64_t first = send(J1708Frame(150, 0x83));
  EXPECT_EQ(rig.state.extraTickDelay.load(), 50u);
  const uint64_t second = send(J1708Frame(90, 0x84));
  EXPECT_EQ(rig.state.extraTickDelay.load(), 0u);
  // 150 - 5 ms after the first was written; the driver saw it a little after.
  EXPECT_GE(second - first, 120u);
}

}  // namespace
}  // namespace zel
