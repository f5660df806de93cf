// The zelsim program as a user runs it: each transport reached by the server's ports through
// the dosdevices link it makes, fault commands on its standard input, generated and
// replayed traffic, and a clean end on SIGINT and SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/link/frame_link.h"
#include "server/link/link_test_support.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"
#include "zelsim/candump.h"
#include "zelsim/j1939_capture_expectation.h"

namespace zel {
namespace {

using test::Bytes;
using test::Hex;
using test::Record;

std::string ZelsimPath() {
  const std::string& self = test::SelfPath();
  // zelsim is looked for beside the test program. With no slash in the path, rfind returns npos,
  // npos + 1 wraps to 0, and the result is just zelsim.
  return self.substr(0, self.rfind('/') + 1) + "zelsim";
}

// zelsim started with a pipe on its standard input.
class Zelsim {
 public:
  explicit Zelsim(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      // The child puts the pipe's read end on its standard input and closes both originals. The
      // parent's write end is then the only writer, so closing it gives the child end of file.
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      const std::string path = ZelsimPath();
      argv.push_back(const_cast<char*>(path.c_str()));
      // args is the child's own copy, so --quiet reaches only the executed program. argv points
      // into strings that stay alive until execv.
      args.push_back("--quiet");
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // _exit rather than exit, so the forked copy of the test runs no exit handlers when execv
      // fails.
      _exit(127);
    }
    close(fds[0]);
    input = fds[1];
  }
  ~Zelsim() {
    // The input is closed first. A child that Stop did not see end is then killed and reaped, so
    // no simulator keeps running after the object is gone.
    if (input >= 0) close(input);
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void Command(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The exit code after `signal`, -1 when it did not end in time.
  int Stop(int signal) {
    // Signal 0 delivers nothing, so Stop(0) only waits for an exit the program makes by itself, as
    // after the quit command.
    kill(pid, signal);
    int status = 0;
    const bool ended = test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) return -1;
    exited = true;
    // A death by a signal reads as 128 plus its number, so only a program that handles SIGINT or
    // SIGTERM and exits normally gives 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid = -1;
  int input = -1;
  bool exited = false;
};

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a dosdevices link whose target is gone counts as missing.
  return stat(path.c_str(), &st) == 0;
}

struct Host {
  test::RecordingSink sink;
  uint8_t j1708Mode = 0;
  AdapterLinkState linkState;
  // link is declared last, so it is destroyed before the sink and link state it was built with.
  std::unique_ptr<FrameLink> link;

  std::vector<Record> WaitRecords(int16_t type, size_t count,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::vector<Record> found;
    test::WaitUntil(
        [&] {
          // found is rebuilt from a fresh copy of the sink on every poll. When the deadline passes
          // the partial list is returned, so callers check its size.
          found.clear();
          for (const Record& r : sink.Copy()) {
            if (r.type == type) found.push_back(r);
          }
          return found.size() >= count;
        },
        deadline);
    return found;
  }
  std::vector<uint8_t> LinkReports() const { return sink.LinkReports(); }
  void EndReplyMode() {
    uint8_t reply[8];
    // Sends kind 1 code 5 and ignores both the result and the reply.
    link->Transact(1, 5, reply, 0, sizeof reply);
  }
};

TEST(ZelsimProgramTest, ServesEachTransportAndEndsCleanly) {
  struct Case {
    std::vector<std::string> args;
    const char* portName;
    const char* link;  // in dosdevices/
    int signal;
  } cases[] = {
      {{"--serial", "line", "--link-dosdevice", "com4"}, "COM4,38400", "com4", SIGTERM},
      {{"--pty", "--link-dosdevice", "COM5"}, "COM5", "com5", SIGINT},
      {{"--parallel", "driver", "--link-dosdevice", "lpt2"}, "LPT2", "zel2", SIGTERM},
  };
  for (const Case& c : cases) {
    // Each case gets its own prefix and its own simulator, and both are destroyed at the end of
    // the iteration.
    test::TempPrefix prefix;
    const std::string link = prefix.Path() + "/dosdevices/" + c.link;
    Zelsim zelsim(c.args);
    // The parallel case is reached through the link zel2, not through the name given to
    // --link-dosdevice.
    ASSERT_TRUE(test::WaitUntil([&] { return Exists(link); })) << c.portName;

    Host host;
    host.link = std::make_unique<FrameLink>(host.sink, host.linkState, &host.j1708Mode, c.portName);
    ASSERT_EQ(host.link->OpenStatus(), PortStatus::kOpen) << c.portName;
    ASSERT_TRUE(host.link->Send(1, 0x11, nullptr, 0));
    // The 0x11 request is answered as a record of type 0x12 with payload 31, the same answer the
    // adapter tests expect.
    const auto answers = host.WaitRecords(0x12, 1);
    ASSERT_EQ(answers.size(), 1u) << c.portName;
    EXPECT_EQ(answers[0].payload, Hex("31")) << c.portName;
    uint8_t version[16] = {};
    EXPECT_EQ(host.link->Transact(1, 2, version, 0, sizeof version), 7) << c.portName;
    // The host closes its port before the signal, so the program is stopped with no client
    // attached.
    host.link.reset();

    EXPECT_EQ(zelsim.Stop(c.signal), 0) << c.portName;
    // The link's removal is checked for every transport except the pty one.
    if (std::string(c.portName) != "COM5") {
      EXPECT_FALSE(Exists(link)) << c.portName << ": the device socket is removed";
    }
  }
}

TEST(ZelsimProgramTest, FaultCommandsReachTheHost) {
  test::TempPrefix prefix;
  Zelsim zelsim({"--serial", "line", "--link-dosdevice", "com4"});
  ASSERT_TRUE(test::WaitUntil([&] { return Exists(prefix.Path() + "/dosdevices/com4"); }));
  Host host;
  host.link = std::make_unique<FrameLink>(host.sink, host.linkState, &host.j1708Mode, "COM4");
  ASSERT_EQ(host.link->OpenStatus(), PortStatus::kOpen);

  zelsim.Command("carrier off");
  // Each carrier change is expected to reach the host as one more link report.
  ASSERT_TRUE(test::WaitUntil([&] { return host.LinkReports().size() == 1; }));
  zelsim.Command("carrier on");
  ASSERT_TRUE(test::WaitUntil([&] { return host.LinkReports().size() == 2; }));

  // Six negative answers to the next frames: the sixth reaches the host.
  zelsim.Command("nak 6");
  ASSERT_TRUE(test::WaitUntil([&] {
    // Every poll sends another request and waits up to 400 ms for a negative record, so the
    // refusals get used up whatever the timing.
    host.link->Send(1, 0x11, nullptr, 0);
    return !host.WaitRecords(kRecordNegative, 1, std::chrono::milliseconds(400)).empty();
  }));

  zelsim.Command("reset 300");
  // reset 300 adds two more reports, and together with the carrier pair the history reads 0, 2, 0,
  // 2.
  ASSERT_TRUE(test::WaitUntil([&] { return host.LinkReports().size() == 4; }));
  EXPECT_EQ(host.LinkReports(), (std::vector<uint8_t>{0, 2, 0, 2}));
  host.link.reset();
  // quit ends the program through its input, and Stop(0) then only waits for that exit.
  zelsim.Command("quit");
  EXPECT_EQ(zelsim.Stop(0), 0);
}

TEST(ZelsimProgramTest, GeneratedTrafficArrivesInBatchFrames) {
  test::TempPrefix prefix;
  Zelsim zelsim({"--serial", "line", "--link-dosdevice", "com4", "--gen", "j1708:80 54 00@20",
                 "--gen", "can:18FEF100#0102@1000x1"});
  ASSERT_TRUE(test::WaitUntil([&] { return Exists(prefix.Path() + "/dosdevices/com4"); }));
  Host host;
  host.link = std::make_unique<FrameLink>(host.sink, host.linkState, &host.j1708Mode, "COM4");
  ASSERT_EQ(host.link->OpenStatus(), PortStatus::kOpen);
  // The kind 2 link is opened and set to pass everything, and each request must return 1.
  ASSERT_EQ(host.link->Transact(2, 0x08, nullptr, 0, 0), 1);
  ASSERT_EQ(host.link->Transact(2, 0x80, nullptr, 0, 0), 1);
  host.EndReplyMode();
  const auto records = host.WaitRecords(0x30, 5);
  ASSERT_GE(records.size(), 5u);
  for (const Record& r : records) {
    EXPECT_EQ(r.kind, 2);
    // Each generated record carries 80 54 00 plus one byte that brings the byte sum to 0x100. Only
    // records of type 0x30 are gathered here.
    EXPECT_EQ(r.payload, Hex("80 54 00 2C"));
  }
}

// The payload of the J1939 record the adapter makes of a 29-bit CAN frame.
TEST(ZelsimProgramTest, ReplaysACaptureIntactOverTheNullModem) {
  const std::string capture = std::string(ZEL_SHARED_DATA_DIR) + "/j1939/j1939_840.candump.log";
  sim::CandumpLog log;
  // The log is loaded here as well, to build the messages the host must receive.
  ASSERT_TRUE(sim::LoadCandump(capture, log));
  test::TempPrefix prefix;
  Zelsim zelsim(
      {"--serial", "line", "--link-dosdevice", "com4", "--replay", capture, "--replay-speed", "0"});
  ASSERT_TRUE(test::WaitUntil([&] { return Exists(prefix.Path() + "/dosdevices/com4"); }));
  Host host;
  host.link = std::make_unique<FrameLink>(host.sink, host.linkState, &host.j1708Mode, "COM4");
  ASSERT_EQ(host.link->OpenStatus(), PortStatus::kOpen);
  ASSERT_EQ(host.link->Transact(3, 0x08, nullptr, 0, 0), 1);
  ASSERT_EQ(host.link->Transact(3, 0x80, nullptr, 0, 0), 1);
  host.EndReplyMode();
  zelsim.Command("replay");  // the replay at start went to a closed link

  size_t whole = 0;
  const auto expected = test::ExpectedJ1939Messages(log.frames, &whole);
  ASSERT_EQ(whole, 1u);  // the capture's one broadcast, handed up as one message
  const auto records = host.WaitRecords(0x20, expected.size(), std::chrono::seconds(60));
  ASSERT_EQ(records.size(), expected.size())
      << "every message, none lost to the serial port's purge";
  // Payloads are compared in capture order, so a lost, doubled or reordered message fails at its
  // index.
  for (size_t next = 0; next < records.size(); ++next) {
    ASSERT_EQ(records[next].payload, expected[next]) << "message " << next;
  }
  // No negative answer may reach the host at any point in the session.
  for (const Record& r : host.sink.Copy()) EXPECT_NE(r.type, kRecordNegative);
}

}  // namespace
}  // namespace zel
