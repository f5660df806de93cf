// SerialPort against the simulated adapter over real transports: the virtual null-modem
// (a socket with line speed and modem lines) and a pseudo-terminal, with the port's threads
// running as in the server.

#include "server/link/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "common/frame_checksum.h"
#include "server/link/adapter_link_state.h"
#include "server/link/frame_link.h"
#include "server/link/link_test_support.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "zelsim/device_socket.h"
#include "zelsim/serial_device.h"

namespace zel {
namespace {

using test::Bytes;
using test::Hex;
using test::Record;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A simulated adapter on a virtual null-modem that "COM7" leads to, in a fresh prefix.
class SerialRig : public test::LinkRig {
 public:
  explicit SerialRig(const sim::SerialDeviceOptions& options = {}) {
    std::string error;
    device = sim::SerialDevice::NullModem(adapter, prefix.Path() + "/line.sock", options, error);
    EXPECT_NE(device, nullptr) << error;
    if (device) {
      EXPECT_TRUE(sim::LinkDosDevice("com7", device->Path(), error)) << error;
    }
  }

  std::unique_ptr<FrameLink> Connect(const char* portName = "COM7") {
    return LinkRig::Connect(portName);
  }

  static SerialPort* PortOf(FrameLink& link) {
    return dynamic_cast<SerialPort*>(link.Channel().GetPort());
  }

  size_t HostFramesOfType(uint8_t type) {
    size_t n = 0;
    for (const auto& body : adapter.HostFrames()) n += !body.empty() && body[0] == type;
    return n;
  }

  sim::SimAdapter adapter;
  std::unique_ptr<sim::SerialDevice> device;
};

// A J1708 transmit frame of exactly `size` bytes on the wire (no byte needs escaping).
Bytes J1708Frame(size_t size) {
  Bytes frame = {0x30, static_cast<uint8_t>(size - 7), 0x01, 0x03};
  while (frame.size() < size - 3) frame.push_back(static_cast<uint8_t>(0x80 + frame.size() % 32));
  uint8_t cs = FrameChecksum(frame.data(), frame.size());
  if (cs == 0x10) {
    frame[4] = static_cast<uint8_t>(frame[4] + 1);
    cs = static_cast<uint8_t>(cs - 1);
  }
  frame.insert(frame.end(), {cs, 0x10, 0x03});
  return frame;
}

TEST(SerialPortTest, OpenAnswersEachStatus) {
  struct Case {
    const char* what;
    const char* portName;
    uint32_t maxBaud;
    bool carrier;
    int16_t status;
  } cases[] = {
      {"adapter on the line", "COM7", 115200, true, PortStatus::kOpen},
      {"carrier detect off", "COM7", 115200, false, PortStatus::kNoAdapter},
      {"no such port", "COM8", 115200, true, PortStatus::kNotFound},
      {"not a serial device", "COM9", 115200, true, PortStatus::kNotFound},
      {"name longer than 19 characters", "COM7,115200000000000", 115200, true,
       PortStatus::kNotFound},
      {"adapter cannot run the speed asked", "COM7,115200", 38400, true, PortStatus::kNoLineSpeed},
  };
  for (const Case& c : cases) {
    sim::SerialDeviceOptions options;
    options.maxBaud = c.maxBaud;
    SerialRig rig(options);
    std::string error;
    ASSERT_TRUE(sim::LinkDosDevice("com8", rig.prefix.Path() + "/nothing", error));
    std::ofstream(rig.prefix.Path() + "/plain") << "not a tty";
    ASSERT_TRUE(sim::LinkDosDevice("com9", rig.prefix.Path() + "/plain", error));
    rig.device->SetCarrier(c.carrier);

    auto link = rig.Connect(c.portName);
    EXPECT_EQ(link->OpenStatus(), c.status) << c.what;
    // On any status but 2 the line is closed again: the next opener gets it.
    if (c.status != PortStatus::kOpen && c.status != PortStatus::kNotFound) {
      rig.device->SetCarrier(true);
      test::WaitUntil([&] { return !rig.device->HostConnected(); });
      EXPECT_FALSE(rig.device->HostConnected()) << c.what;
    }
  }
}

ZEL_TEST_CHILD(PortWithoutPermission) {
  // As an ordinary user would be: without the capabilities that let root open any file.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return 3;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (syscall(SYS_capset, &header, data) != 0) return 4;
  SerialRig rig;
  // A terminal device of our own that its owner has closed to everyone, itself included.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 5;
  const std::string port = ptsname(master);
  if (chmod(port.c_str(), 0) != 0) return 5;
  std::string error;
  if (!sim::LinkDosDevice("com5", port, error)) return 6;
  auto link = rig.Connect("COM5");
  return link->OpenStatus() == PortStatus::kAccessDenied ? 0 : 10;
}

TEST(SerialPortTest, APortThisUserMayNotOpenAnswersItsOwnCode) {
  // Not "in use" (230): the device exists and nobody holds it; the user lacks the permission.
  static_assert(PortStatus::kAccessDenied == ERR_PORT_ACCESS_DENIED);
  auto child = test::ChildProcess::Start("PortWithoutPermission");
  EXPECT_EQ(child.Wait(), 0) << "3, 4: capabilities not dropped; 10: another status";
}

ZEL_TEST_CHILD(ForeignSimulator) {
  // A simulator of another user: the port must not talk to it.
  if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
  sim::SimAdapter adapter;
  std::string error;
  auto device = sim::SerialDevice::NullModem(adapter, args.at(0), {}, error);
  if (!device) return 4;
  // The socket file exists from bind on; the marker says it also listens.
  const std::string ready = args.at(0) + ".ready";
  FILE* marker = std::fopen(ready.c_str(), "w");
  if (marker == nullptr) return 5;
  std::fclose(marker);
  for (;;) pause();
}

TEST(SerialPortTest, OpenRefusesALineInUse) {
  SerialRig rig;
  auto first = rig.Connect();
  ASSERT_EQ(first->OpenStatus(), PortStatus::kOpen);

  auto second = rig.Connect();
  EXPECT_EQ(second->OpenStatus(), PortStatus::kInUse) << "the line has a host already";
  EXPECT_EQ(SerialRig::PortOf(*first)->Open(), PortStatus::kInUse) << "open on an open port";
  // Neither refusal disturbed the open port.
  uint8_t data[8] = {};
  EXPECT_EQ(first->Transact(1, 0x11, data, 0, sizeof data), 1);
  EXPECT_EQ(data[0], 0x31);

  if (geteuid() != 0) GTEST_SKIP() << "a simulator of another user needs root to start";
  char dir[] = "/tmp/zel-foreign-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0777);
  const std::string socketPath = std::string(dir) + "/line.sock";
  auto child = test::ChildProcess::Start("ForeignSimulator", {socketPath});
  struct stat st {};
  ASSERT_TRUE(test::WaitUntil([&] { return stat((socketPath + ".ready").c_str(), &st) == 0; }));
  std::string error;
  ASSERT_TRUE(sim::LinkDosDevice("com6", socketPath, error));
  auto foreign = rig.Connect("COM6");
  EXPECT_EQ(foreign->OpenStatus(), PortStatus::kInUse) << "simulator of another user";
  child.Kill();
  child.Wait();
  unlink(socketPath.c_str());
  unlink((socketPath + ".ready").c_str());
  rmdir(dir);
}

TEST(SerialPortTest, AgreesEachLineSpeedOfTheTable) {
  struct Case {
    const char* portName;
    uint32_t uartSpeed;  // as the host line is set
    uint32_t deviceSpeed;
    uint8_t code;
    uint32_t replyTimeout;
    uint32_t rtsPulses;  // during Open: 9600 first, and again for the last row
  } cases[] = {
      {"COM7", 115200, 115200, 4, 180, 1},        {"COM7,19200", 19200, 19200, 1, 1050, 1},
      {"COM7,38400", 38400, 38400, 2, 500, 1},    {"COM7,57600", 56000, 57600, 3, 360, 1},
      {"COM7,115200", 115200, 115200, 4, 180, 1}, {"COM7,4800", 9600, 9600, 0, 2000, 2},
      {"COM7,  38400x", 38400, 38400, 2, 500, 1},
  };
  SerialRig rig;
  for (const Case& c : cases) {
    const uint32_t pulsesBefore = rig.device->RtsDrops();
    auto link = rig.Connect(c.portName);
    ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen) << c.portName;
    SerialPort* port = SerialRig::PortOf(*link);
    EXPECT_EQ(port->ReplyTimeout(), c.replyTimeout) << c.portName;
    EXPECT_EQ(SerialPort::SpeedCodeFor(port->BaudRate()), c.code) << c.portName;
    EXPECT_EQ(rig.device->HostBaud(), c.uartSpeed) << c.portName;
    EXPECT_EQ(rig.device->DeviceBaud(), c.deviceSpeed) << c.portName;
    EXPECT_EQ(rig.adapter.LineSpeedCode(), c.code) << c.portName;
    EXPECT_EQ(rig.device->RtsDrops() - pulsesBefore, c.rtsPulses) << c.portName;
    // Reply mode resynchronises (back to 9600, probe, then the speed again) and the
    // exchange works at the agreed speed.
    uint8_t data[8] = {};
    EXPECT_EQ(link->Transact(1, 0x11, data, 0, sizeof data), 1) << c.portName;
    EXPECT_EQ(data[0], 0x31) << c.portName;
    EXPECT_EQ(rig.device->GarbledBytes(), 0u) << c.portName;
  }
}

TEST(SerialPortTest, AFrameGoesOutAndItsAnswerComesBackThroughOnBytes) {
  SerialRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  const Record answer = rig.WaitRecord(0x12);
  EXPECT_EQ(answer.payload, Hex("31"));
  EXPECT_EQ(rig.HostFramesOfType(0x11), 1u);
}

TEST(SerialPortTest, RetransmitsFiveNegativeAnswersAndHandsUpTheSixth) {
  struct Case {
    uint32_t negatives;
    int16_t handedUp;  // the record the controller finally sees
  } cases[] = {{5, 0x12}, {6, kRecordNegative}};
  for (const Case& c : cases) {
    SerialRig rig;
    auto link = rig.Connect();
    ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
    rig.adapter.FailNextRequests(c.negatives);
    const auto start = Clock::now();
    ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
    rig.WaitRecord(c.handedUp);
    // The same frame went out six times, 10, 20, 30, 40 and 50 ms apart at least.
    EXPECT_GE(MsSince(start), 150) << c.negatives;
    EXPECT_EQ(rig.HostFramesOfType(0x11), 6u) << c.negatives;
    for (const Record& r : rig.sink.Copy()) {
      if (c.handedUp != kRecordNegative) {
        EXPECT_NE(r.type, kRecordNegative) << c.negatives;
      }
    }
  }
}

TEST(SerialPortTest, FramesWrittenCloseTogetherAllGoOutInOrder) {
  SerialRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  // Pairs of J1939 transmits written back to back: the second is queued before the writer
  // has taken the first, which must go out all the same, and first.
  Bytes message = Hex("00 EF 00 06 F9 17 00 22 33 44");
  constexpr uint8_t kPairs = 12;
  for (uint8_t pair = 0; pair < kPairs; ++pair) {
    for (uint8_t k = 0; k < 2; ++k) {
      message[6] = static_cast<uint8_t>(2 * pair + k);
      ASSERT_TRUE(link->Send(3, 0x20, message.data(), static_cast<int32_t>(message.size())));
    }
    ASSERT_TRUE(test::WaitUntil([&] { return rig.HostFramesOfType(0x20) >= 2u * (pair + 1); }))
        << "pair " << int{pair} << ": " << rig.HostFramesOfType(0x20) << " frames arrived";
  }
  std::vector<uint8_t> order;
  for (const auto& t : rig.adapter.Transmitted()) {
    if (t.message.length > 6) order.push_back(t.message.bytes[6]);  // the first data byte
  }
  std::vector<uint8_t> expected;
  for (uint8_t i = 0; i < 2 * kPairs; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(SerialPortTest, ReportsCarrierLossAndReturnButNotAFlicker) {
  SerialRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  SerialPort* port = SerialRig::PortOf(*link);

  // A flicker of 60 ms. The event thread handles events in order, so once the answer to a
  // frame sent after the carrier dropped has come back, the flicker has been judged.
  rig.device->Flicker(60);
  ASSERT_TRUE(
      test::WaitUntil([&] { return (rig.device->ModemLines() & platform::kModemRlsd) == 0; }));
  ASSERT_TRUE(link->Send(1, 0x11, nullptr, 0));
  rig.WaitRecord(0x12);
  // Not a loss: only "in doubt" (3), so that the controller can ask the adapter whether it
  // was reset meanwhile.
  EXPECT_EQ(rig.LinkReports(), (std::vector<uint8_t>{3}));
  rig.sink.Take();
  ASSERT_TRUE(
      test::WaitUntil([&] { return (rig.device->ModemLines() & platform::kModemRlsd) != 0; }));

  const auto dropped = Clock::now();
  rig.device->SetCarrier(false);
  ASSERT_TRUE(test::WaitUntil([&] { return !rig.LinkReports().empty(); }));
  EXPECT_GE(MsSince(dropped), 150) << "a change counts once it has lasted 150 ms";
  const Bytes frame = Hex("11 EF 10 03");
  EXPECT_EQ(port->Write(frame.data(), 4), 0) << "writes are refused while the adapter is away";

  rig.device->SetCarrier(true);
  ASSERT_TRUE(test::WaitUntil([&] { return rig.LinkReports().size() >= 2; }));
  EXPECT_EQ(rig.LinkReports(), (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(port->Write(frame.data(), 4), 4);
  rig.WaitRecord(0x12);
}

TEST(SerialPortTest, FindsASimulatorStartedAnewAsACableReplugged) {
  SerialRig rig;
  auto link = rig.Connect("COM7,38400");
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  const std::string path = rig.device->Path();
  rig.device.reset();  // the simulator ends: the cable is pulled
  ASSERT_TRUE(test::WaitUntil([&] { return rig.LinkReports().size() == 1; }));

  std::string error;
  rig.device = sim::SerialDevice::NullModem(rig.adapter, path, {}, error);
  ASSERT_NE(rig.device, nullptr) << error;
  ASSERT_TRUE(test::WaitUntil([&] { return rig.LinkReports().size() == 2; }));
  EXPECT_EQ(rig.LinkReports(), (std::vector<uint8_t>{0, 2}));
  // The new adapter starts at 9600 baud; reply mode agrees the speed again.
  uint8_t data[8] = {};
  EXPECT_EQ(link->Transact(1, 0x11, data, 0, sizeof data), 1);
  EXPECT_EQ(data[0], 0x31);
  EXPECT_EQ(rig.device->DeviceBaud(), 38400u);
}

TEST(SerialPortTest, HandsUpOverlongAndStalledFramesAsTheNegativeRecord) {
  struct Case {
    const char* what;
    void (*fault)(SerialRig&, FrameLink&);
  } cases[] = {
      {"4100 bytes without an end marker",
       [](SerialRig& rig, FrameLink&) { rig.device->SendOverlong(); }},
      {"an answer that stops before its end marker",
       [](SerialRig& rig, FrameLink& link) {
         rig.adapter.TruncateNextFrames(1);
         link.Send(1, 0x11, nullptr, 0);
       }},
  };
  for (const Case& c : cases) {
    SerialRig rig;
    auto link = rig.Connect();
    ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
    c.fault(rig, *link);
    const Record negative = rig.WaitRecord(kRecordNegative);
    EXPECT_EQ(negative.kind, 1) << c.what;
    EXPECT_TRUE(negative.payload.empty()) << c.what;
    // Both directions were purged and the line works on.
    uint8_t data[8] = {};
    EXPECT_EQ(link->Transact(1, 0x11, data, 0, sizeof data), 1) << c.what;
    EXPECT_EQ(data[0], 0x31) << c.what;
  }
}

// The bytes of a frame with body `body` on the wire: checksum, escaping, end marker.
Bytes WireFrame(const Bytes& body) {
  Bytes plain = body;
  plain.push_back(FrameChecksum(body.data(), body.size()));
  Bytes wire;
  for (uint8_t b : plain) {
    wire.push_back(b);
    if (b == 0x10) wire.push_back(0x10);
  }
  wire.insert(wire.end(), {0x10, 0x03});
  return wire;
}

TEST(SerialPortTest, FramesThatArriveTogetherAreHandedUpOneByOne) {
  // Bus-status records (0x12) carry their first data byte as the payload, so each frame shows.
  struct Case {
    const char* what;
    Bytes line;
    std::vector<Bytes> payloads;  // the records handed up, in order
    bool negativeAfter;           // then the negative record for a frame that stalled
  } cases[] = {
      {"three whole frames in one piece",
       [] {
         Bytes b = WireFrame(Hex("12 41"));
         for (const char* body : {"12 42", "12 43"}) {
           const Bytes f = WireFrame(Hex(body));
           b.insert(b.end(), f.begin(), f.end());
         }
         return b;
       }(),
       {Hex("41"), Hex("42"), Hex("43")},
       false},
      {"an escaped 10 before a data byte 03 does not end the first frame",
       [] {
         Bytes b = WireFrame(Hex("12 10 03 44"));
         const Bytes f = WireFrame(Hex("12 45"));
         b.insert(b.end(), f.begin(), f.end());
         return b;
       }(),
       {Hex("10"), Hex("45")},
       false},
      {"a whole frame, then the start of one that stalls",
       [] {
         Bytes b = WireFrame(Hex("12 46"));
         b.insert(b.end(), {0x12, 0x47});
         return b;
       }(),
       {Hex("46")},
       true},
  };
  for (const Case& c : cases) {
    SerialRig rig;
    auto link = rig.Connect();
    ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
    rig.sink.Take();
    rig.device->SendRaw(c.line);
    const size_t expected = c.payloads.size() + (c.negativeAfter ? 1 : 0);
    ASSERT_TRUE(test::WaitUntil([&] { return rig.sink.Copy().size() >= expected; })) << c.what;
    // A moment for anything that should not be there (a frame handed up twice, or a late
    // negative record): a further frame's answer arrives after it.
    uint8_t data[8] = {};
    EXPECT_EQ(link->Transact(1, 0x11, data, 0, sizeof data), 1) << c.what;
    // (The exchange ran in reply mode: its answer went to Transact, not to the records.)
    const std::vector<Record> records = rig.sink.Copy();
    ASSERT_EQ(records.size(), expected) << c.what;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      EXPECT_EQ(records[i].type, 0x12) << c.what << " record " << i;
      EXPECT_EQ(records[i].payload, c.payloads[i]) << c.what << " record " << i;
    }
    if (c.negativeAfter) {
      EXPECT_EQ(records.back().type, kRecordNegative) << c.what;
    }
  }
}

TEST(SerialPortTest, ABatchFrameThatPausesBeforeItsAnnouncedRecordsIsWaitedFor) {
  SerialRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  rig.sink.Take();
  // Two transmit confirmations; the header says 6 record bytes follow.
  const Bytes frame = WireFrame(Hex("0D 06 00 15 01 00 15 02 00"));
  rig.device->SendRaw(Bytes(frame.begin(), frame.begin() + 5));
  // A pause far beyond the 2 ms interval, as a busy machine makes one.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  rig.device->SendRaw(Bytes(frame.begin() + 5, frame.end()));
  ASSERT_TRUE(test::WaitUntil([&] { return rig.sink.Copy().size() >= 2; }));
  const std::vector<Record> records = rig.sink.Copy();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, kRecordTransmitDone);
  EXPECT_EQ(records[1].type, kRecordTransmitDone);
}

TEST(SerialPortTest, PacesJ1708FramesAndSetsExtraTickDelay) {
  SerialRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  SerialPort* port = SerialRig::PortOf(*link);

  auto arrivalOf = [&](const Bytes& frame) {
    uint64_t at = 0;
    EXPECT_TRUE(test::WaitUntil([&] {
      for (const auto& a : rig.device->Arrivals()) {
        if (a.bytes == frame) at = a.ms;
      }
      return at != 0;
    }));
    return at;
  };
  const Bytes longFrame = J1708Frame(150);
  const Bytes shortFrame = J1708Frame(90);
  ASSERT_EQ(longFrame.size(), 150u);
  rig.state.extraTickDelay = 7;
  ASSERT_EQ(port->Write(longFrame.data(), 150), 150);
  const uint64_t first = arrivalOf(longFrame);
  EXPECT_EQ(rig.state.extraTickDelay.load(), 50u);

  ASSERT_EQ(port->Write(shortFrame.data(), 90), 90);
  const uint64_t second = arrivalOf(shortFrame);
  EXPECT_EQ(rig.state.extraTickDelay.load(), 0u);
  // The second leaves no earlier than 150 - 5 ms after the first was written; the
  // simulator's own reading of the first may lag a little behind its writing.
  EXPECT_GE(second - first, 120u);
}

TEST(SerialPortTest, ReadReplyKeepsAFrameTooLargeForTheBuffer) {
  SerialRig rig;
  auto link = rig.Connect();
  ASSERT_EQ(link->OpenStatus(), PortStatus::kOpen);
  SerialPort* port = SerialRig::PortOf(*link);
  port->SetReplyMode(true);
  const Bytes request = Hex("11 EF 10 03");
  ASSERT_EQ(port->Write(request.data(), 4), 4);
  uint8_t reply[64];
  EXPECT_EQ(port->ReadReply(reply, 2), 0);
  ASSERT_EQ(port->ReadReply(reply, sizeof reply), 5);
  EXPECT_EQ(Bytes(reply, reply + 5), Hex("12 31 BD 10 03"));
}

TEST(SerialPortTest, WorksOverAPseudoTerminal) {
  test::TempPrefix prefix;
  sim::SimAdapter adapter;
  std::string error;
  auto device = sim::SerialDevice::Pty(adapter, {}, error);
  ASSERT_NE(device, nullptr) << error;
  ASSERT_TRUE(sim::LinkDosDevice("com3", device->Path(), error)) << error;
  test::RecordingSink sink;
  uint8_t mode = 0;
  AdapterLinkState state;
  FrameLink link(sink, state, &mode, "COM3");
  ASSERT_EQ(link.OpenStatus(), PortStatus::kOpen) << "a pty reads as carrier on";

  FrameLink second(sink, state, &mode, "COM3");
  EXPECT_EQ(second.OpenStatus(), PortStatus::kInUse);

  ASSERT_TRUE(link.Send(1, 0x11, nullptr, 0));
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const Record& r : sink.Copy()) {
      if (r.type == 0x12) return true;
    }
    return false;
  }));
  uint8_t data[40] = {};
  EXPECT_EQ(link.Transact(2, 0x34, data, 0, sizeof data), 32) << "J1708 information area";
}

}  // namespace
}  // namespace zel
