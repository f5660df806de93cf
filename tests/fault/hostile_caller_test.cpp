// Hostile or careless callers: the server's request codes given as command numbers, calls
// that cannot be served and must say why, and a report file name that was planted on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

// Codes 101 to 106 must get exactly the answer of a command number known to be unknown, and must
// leave the connection untouched.
TEST(HostileCaller, RequestCodesAsCommandNumbersAnswerAsUnknownCommands) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(id >= 0 && id <= 15) << id;
  // Lets traffic pass, so the final read can show that the datalink still delivers after the loop.
  ASSERT_EQ(lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, id, nullptr, 0), 0);
  char data[64] = {};
  // Command 9999 sets the reference answer that each code in the loop is compared with.
  const int16_t unknown = lib.SendCommand(9999, id, data, sizeof data);
  EXPECT_EQ(unknown, 144);

  for (int16_t code = 101; code <= 106; ++code) {
    SCOPED_TRACE("command " + std::to_string(code));
    EXPECT_EQ(lib.SendCommand(code, id, data, sizeof data), unknown);
    // Nothing reached the server: it runs, the client is connected, its datalink open.
    EXPECT_TRUE(ServerRunning());
    // After each code, the hardware status must still report the client's state byte as 1, and the
    // simulator's CAN link must still be J1939.
    char status[16] = {};
    EXPECT_EQ(lib.GetHardwareStatus(id, status, sizeof status, 0), 0);
    EXPECT_EQ(status[1], 1);
    EXPECT_EQ(system.Sim().Snapshot().can, sim::CanLink::kJ1939);
  }
  // One numbered message must still arrive, proving that nothing in the loop closed or stalled the
  // client.
  system.Sim().Receive(NumberedJ1939(1));
  EXPECT_EQ(ReadNumbered(lib, id, 1, 1, 30s).numbers.size(), 1u);
  EXPECT_EQ(lib.ClientDisconnect(id), 0);
}

// Each case has a missing buffer, a zero size, or both, and must be refused with
// ERR_INVALID_BUFFER. How long each refusal took is printed as a figure.
TEST(HostileCaller, CommandsThatReadTheirFirstByteRefuseNoBufferAtOnce) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(id >= 0 && id <= 15) << id;
  char byte[1] = {0};
  struct Case {
    int16_t command;
    char* buffer;
    int16_t size;
  };
  const Case cases[] = {
      {RP1210_Set_J1939_Address, nullptr, 0},        {RP1210_Set_J1939_Address, nullptr, 1},
      {RP1210_Set_J1939_Address, byte, 0},           {RP1210_Echo_Transmitted_Messages, nullptr, 1},
      {RP1210_Set_Message_Receive, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command) + " size " + std::to_string(c.size) +
                 (c.buffer == nullptr ? " no buffer" : ""));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.SendCommand(c.command, id, c.buffer, c.size), ERR_INVALID_BUFFER);
    Figure("refused_command_" + std::to_string(c.command), MillisecondsSince(start), "ms");
  }
  // The client is as it was: an address with its byte is taken.
  char address[1] = {char(0x21)};
  EXPECT_EQ(lib.SendCommand(RP1210_Set_J1939_Address, id, address, 1), 0);
  EXPECT_EQ(lib.ClientDisconnect(id), 0);
}

TEST(HostileCaller, AnUnusableRuntimeDirectoryIsSaid) {
  TempPrefix prefix;
  WriteIni(ShippedIni());
  // Made by someone else's rules: readable by others, so never used.
  const std::string directory = platform::RuntimeDirectoryPath();
  ASSERT_TRUE(std::filesystem::create_directories(directory));
  // Mode 0755 leaves the directory readable by group and others. A connect must then fail with
  // 480, its message must name the runtime directory, and no server may be started.
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  {
    Rp1210Library lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    EXPECT_EQ(lib.ClientConnect(0, 1, "J1939", 0, 0, 0), 480);
    char text[128] = {};
    EXPECT_EQ(lib.GetErrorMsg(480, text), 0);
    EXPECT_NE(std::string(text).find("runtime directory"), std::string::npos) << text;
  }
  EXPECT_FALSE(ServerRunning());
  std::filesystem::remove_all(directory);
}

TEST(HostileCaller, ARuntimeDirectoryNameTakenByAnotherUserIsNoObstacle) {
  // Giving a directory to another owner with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's directory needs root";
  std::string session;
  std::string planted;
  {
    SimulatedSystem system;
    ASSERT_TRUE(system.Ready()) << system.Error();
    // As a user runs it: no test root; the session's private runtime directory is there.
    const std::string testRoot = std::getenv("ZEL_RUNTIME_ROOT");
    session = system.Prefix() + "-session";
    ASSERT_TRUE(std::filesystem::create_directory(session));
    ASSERT_EQ(chmod(session.c_str(), 0700), 0);
    // With both variables unset, the path falls back to the shared /dev/shm, which the next
    // assertion checks.
    SetEnvironment("ZEL_RUNTIME_ROOT", nullptr);
    SetEnvironment("XDG_RUNTIME_DIR", nullptr);
    // Another user has taken the prefix's name in the shared /dev/shm.
    planted = platform::RuntimeDirectoryPath();
    ASSERT_EQ(planted.rfind("/dev/shm/", 0), 0u) << planted;
    ASSERT_TRUE(std::filesystem::create_directory(planted));
    ASSERT_EQ(chmod(planted.c_str(), 0700), 0);
    // Here the planted directory gets another owner while the prefix's name stays taken.
    ASSERT_EQ(chown(planted.c_str(), 12345, 12345), 0);
    SetEnvironment("XDG_RUNTIME_DIR", session.c_str());

    Rp1210Library& lib = system.Lib();
    const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
    EXPECT_TRUE(id >= 0 && id <= 15) << id;
    // The connect must succeed with the runtime directory under the session directory, ignoring
    // the planted one.
    EXPECT_EQ(platform::RuntimeDirectoryPath().rfind(session + "/zel-", 0), 0u);
    if (id >= 0 && id <= 15) {
      EXPECT_EQ(lib.ClientDisconnect(id), 0);
    }
    EXPECT_TRUE(WaitUntil([] { return !ServerRunning(); }, 30s));
    // The environment is restored so that later tests in this process use the test root again.
    SetEnvironment("XDG_RUNTIME_DIR", nullptr);
    SetEnvironment("ZEL_RUNTIME_ROOT", testRoot.c_str());
  }
  std::error_code error;
  std::filesystem::remove_all(planted, error);
  std::filesystem::remove_all(session, error);
}

TEST(HostileCaller, CommandDataNoRequestCanHoldIsTooLong) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t id = lib.ClientConnect(0, 1, "CAN", 0, 0, 0);
  ASSERT_TRUE(id >= 0 && id <= 15) << id;
  // 230 different CAN filters: 2070 bytes, beyond the 1988 of a request record.
  std::vector<char> filters;
  for (int i = 0; i < 230; ++i) {
    // The index fills bytes 3 and 4, so all 230 nine-byte entries differ.
    const char entry[9] = {0, 0, 0, char(i >> 8), char(i), 0, 0, 0x07, char(0xFF)};
    filters.insert(filters.end(), entry, entry + 9);
  }
  EXPECT_EQ(lib.SendCommand(RP1210_Set_Message_Filtering_For_CAN, id, filters.data(),
                            static_cast<int16_t>(filters.size())),
            141);
  EXPECT_EQ(lib.ClientDisconnect(id), 0);
}

// Reads in binary mode, so the bytes come back exactly as stored. A missing file gives an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

class ReportTest : public ::testing::Test {
 protected:
  // zelctl report in the prefix directory, bounded in time; standard error dropped.
  std::string Report(int* exitCode) {
    // The timeout utility exits with 124 when the time runs out, which the planted-name test uses
    // to tell blocking from refusal.
    return RunCommand("cd '" + system.Prefix() + "' && timeout 60 '" + BinDirectory() +
                          "/zelctl' report 2>/dev/null",
                      exitCode);
  }
  std::string ReportPath() const { return system.Prefix() + "/ZELINFO.TXT"; }
  SimulatedSystem system;
};

TEST_F(ReportTest, PrintsTheTextTheCommandWrote) {
  ASSERT_TRUE(system.Ready()) << system.Error();
  int code = -1;
  const std::string printed = Report(&code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(printed.find("API Version: 2.0"), std::string::npos) << printed;
  std::string file = ReadFile(ReportPath());
  // The file's carriage returns are dropped before comparing, so only the printed text itself must
  // match.
  std::erase(file, '\r');
  EXPECT_EQ(printed, file);
}

TEST_F(ReportTest, APlantedNameIsNeitherFollowedNorWaitedOnNorWrittenInto) {
  ASSERT_TRUE(system.Ready()) << system.Error();
  const std::string secret = system.Prefix() + "/secret";
  std::ofstream(secret) << "SECRET\n";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  // A symbolic link points at the secret, a FIFO would block whoever opens it, and a file of
  // another owner may not be written into.
  const std::vector<Case> cases = {
      {"symbolic link",
       [&](const std::string& at) { std::filesystem::create_symlink(secret, at); }},
      {"FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"another user's file",
       [](const std::string& at) {
         std::ofstream(at) << "OTHER\n";
         ASSERT_EQ(chown(at.c_str(), 12345, 12345), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is cleared first, because creating a symlink or a FIFO fails on an existing name.
    std::filesystem::remove(ReportPath());
    c.plant(ReportPath());
    int code = -1;
    const std::string printed = Report(&code);
    EXPECT_NE(code, 0);  // 124 would be the time-out: it must not block either
    EXPECT_NE(code, 124);
    EXPECT_EQ(printed.find("SECRET"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("OTHER"), std::string::npos) << printed;
    EXPECT_EQ(ReadFile(secret), "SECRET\n");
  }
  // The last case's file must still hold its own text, showing the report did not write into it.
  EXPECT_EQ(ReadFile(ReportPath()), "OTHER\n");
  std::filesystem::remove(ReportPath());
}

}  // namespace
}  // namespace zel::test
