#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/posix/runtime_dir.h"
#include "platform/proc_helpers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

TEST(SharedMemoryTest, RefusesBadSizeAndNames) {
  test::TempPrefix prefix;
  struct Case {
    const char* what;
    std::string name;
    uint32_t size;
    bool opens;
  };
  const Case cases[] = {
      {"size 0", "Zero", 0, false},
      {"empty name", "", 64, false},
      {"slash", "a/b", 64, false},
      {"parent", "..", 64, false},
      {"store's own lock file", ".lock", 64, false},
      {"256 characters", std::string(256, 'n'), 64, false},
      {"255 characters", std::string(255, 'n'), 64, true},
      {"ordinary", "ConnectMgrMem", 40680, true},
  };
  for (const Case& c : cases) {
    SharedMemory m = SharedMemory::CreateOrOpen(c.name.c_str(), c.size);
    EXPECT_EQ(m.IsOpen(), c.opens) << c.what;
    EXPECT_EQ(m.Data() != nullptr, c.opens) << c.what;
  }
  EXPECT_FALSE(SharedMemory::CreateOrOpen(nullptr, 64).IsOpen());
  EXPECT_FALSE(SharedMemory::Exists(nullptr));
}

TEST(SharedMemoryTest, LaterOpenerGetsCreatorsSizeAndContents) {
  test::TempPrefix prefix;
  SharedMemory first = SharedMemory::CreateOrOpen("CmdBufferZEL", 4096);
  ASSERT_TRUE(first.IsOpen());
  EXPECT_FALSE(first.AlreadyExisted());
  EXPECT_EQ(first.Size(), 4096u);
  auto* bytes = static_cast<unsigned char*>(first.Data());
  for (uint32_t i = 0; i < first.Size(); ++i) ASSERT_EQ(bytes[i], 0) << "not zero-filled at " << i;
  std::memcpy(bytes + 4090, "abcdef", 6);

  for (uint32_t askedSize : {16u, 4096u, 100000u}) {
    SharedMemory later = SharedMemory::CreateOrOpen("CmdBufferZEL", askedSize);
    ASSERT_TRUE(later.IsOpen());
    EXPECT_TRUE(later.AlreadyExisted());
    EXPECT_EQ(later.Size(), 4096u) << "asked " << askedSize;
    EXPECT_EQ(std::memcmp(static_cast<char*>(later.Data()) + 4090, "abcdef", 6), 0);
  }
  SharedMemory existing = SharedMemory::OpenExisting("CmdBufferZEL");
  ASSERT_TRUE(existing.IsOpen());
  EXPECT_EQ(existing.Size(), 4096u);
}

TEST(SharedMemoryTest, LastCloseRemovesTheObject) {
  test::TempPrefix prefix;
  EXPECT_FALSE(SharedMemory::Exists("ZEL_OutBuf"));
  EXPECT_FALSE(SharedMemory::OpenExisting("ZEL_OutBuf").IsOpen());
  {
    SharedMemory a = SharedMemory::CreateOrOpen("ZEL_OutBuf", 262668);
    SharedMemory b = SharedMemory::OpenExisting("ZEL_OutBuf");
    ASSERT_TRUE(a.IsOpen() && b.IsOpen());
    static_cast<char*>(a.Data())[7] = 42;
    EXPECT_TRUE(SharedMemory::Exists("ZEL_OutBuf"));
    a.Close();
    EXPECT_TRUE(SharedMemory::Exists("ZEL_OutBuf")) << "b still holds it";
    SharedMemory moved = std::move(b);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_EQ(static_cast<char*>(moved.Data())[7], 42);
  }
  EXPECT_FALSE(SharedMemory::Exists("ZEL_OutBuf"));
  std::string file = posix::RuntimeDirectoryPath() + "ZEL_OutBuf";
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the file of a closed object stays: " << file;
  SharedMemory again = SharedMemory::CreateOrOpen("ZEL_OutBuf", 64);
  ASSERT_TRUE(again.IsOpen());
  EXPECT_FALSE(again.AlreadyExisted());
  EXPECT_EQ(again.Size(), 64u);
  EXPECT_EQ(static_cast<char*>(again.Data())[7], 0);
}

TEST(SharedMemoryTest, NamesAreOneNamespaceAcrossKinds) {
  test::TempPrefix prefix;
  Event e = Event::CreateNamed("Shared");
  ASSERT_TRUE(e.IsOpen());
  EXPECT_FALSE(SharedMemory::CreateOrOpen("Shared", 64).IsOpen());
  EXPECT_FALSE(SharedMemory::Exists("Shared"));
}

// In a mount namespace of its own, puts the runtime root on a 1 MiB tmpfs and creates objects
// there. Exit: 0 as expected, 1 the big one was created, 2 the small one failed, 77 no mounts.
ZEL_TEST_CHILD(FullTmpfs) {
  std::string root = args.at(0);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
    return 77;
  }
  setenv("ZEL_RUNTIME_ROOT", root.c_str(), 1);
  // Would be sparse and fault at the first write past 1 MiB if creation did not reserve it.
  SharedMemory big = SharedMemory::CreateOrOpen("ZEL_InputQ00", 16 * 128000);
  if (big.IsOpen()) {
    std::memset(big.Data(), 1, big.Size());
    return 1;
  }
  SharedMemory small = SharedMemory::CreateOrOpen("ZEL_InputQ01", 16 * 8000);
  return small.IsOpen() ? 0 : 2;
}

TEST(SharedMemoryTest, FullFileSystemRefusesCreationInsteadOfFaultingLater) {
  test::TempPrefix prefix;
  std::string root = prefix.Path() + "/tiny";
  std::filesystem::create_directory(root);
  int code = ChildProcess::Start("FullTmpfs", {root}).Wait();
  if (code == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  EXPECT_EQ(code, 0) << "128 + 7 is SIGBUS: a write into pages that were never reserved";
}

// --- many processes at once -------------------------------------------------------------

constexpr const char* kRaceName = "RaceBlock";
constexpr uint32_t kRaceMagic = 0x5A454C31;

struct RaceBlock {
  uint32_t magic;
  uint32_t initCount;
  uint32_t opened;
};

void InitRaceBlock(void* data, uint32_t, void*) {
  auto* block = static_cast<RaceBlock*>(data);
  std::atomic_ref<uint32_t>(block->initCount).fetch_add(1);
  block->magic = kRaceMagic;
}

// Waits for "go", creates or opens the block, checks it is initialised, stays until "done".
// Exit: 10 created it, 11 opened it, 1 closed, 2 seen uninitialised, 3 no "done" in time.
ZEL_TEST_CHILD(CreateOrOpenRace) {
  test::Touch("ready-" + args.at(0));
  if (!test::WaitUntil([] { return test::Exists("go"); }, std::chrono::seconds(60))) return 3;
  SharedMemory m = SharedMemory::CreateOrOpen(kRaceName, 4096, &InitRaceBlock, nullptr);
  if (!m.IsOpen() || m.Size() != 4096) return 1;
  auto* block = static_cast<RaceBlock*>(m.Data());
  if (block->magic != kRaceMagic || block->initCount == 0) return 2;
  std::atomic_ref<uint32_t>(block->opened).fetch_add(1);
  if (!test::WaitUntil([] { return test::Exists("done"); }, std::chrono::seconds(60))) return 3;
  return m.AlreadyExisted() ? 11 : 10;
}

TEST(SharedMemoryMultiProcTest, FiftyProcessesCreateOrOpenOneObject) {
  test::TempPrefix prefix;
  constexpr int kChildren = 50;
  std::vector<ChildProcess> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(ChildProcess::Start("CreateOrOpenRace", {std::to_string(i)}));
  }
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (int i = 0; i < kChildren; ++i) {
          if (!test::Exists("ready-" + std::to_string(i))) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  test::Touch("go");
  // Every child holds its handle until "done", so the object lives through the whole race.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        SharedMemory m = SharedMemory::OpenExisting(kRaceName);
        return m.IsOpen() && static_cast<RaceBlock*>(m.Data())->opened == kChildren;
      },
      std::chrono::seconds(60)));
  {
    SharedMemory m = SharedMemory::OpenExisting(kRaceName);
    ASSERT_TRUE(m.IsOpen());
    EXPECT_EQ(static_cast<RaceBlock*>(m.Data())->initCount, 1u);
  }
  test::Touch("done");
  int created = 0, opened = 0;
  for (auto& c : children) {
    int code = c.Wait(std::chrono::seconds(60));
    created += code == 10;
    opened += code == 11;
    EXPECT_TRUE(code == 10 || code == 11) << "child exit " << code;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, kChildren - 1);
}

// Creates or opens the object, writes its pattern, marks itself ready and waits to be killed.
ZEL_TEST_CHILD(HoldAndWait) {
  SharedMemory m = SharedMemory::CreateOrOpen("Held", 1024);
  if (!m.IsOpen()) return 1;
  std::memset(m.Data(), 0xAB, m.Size());
  test::Touch("held-" + args.at(0));
  for (;;) pause();
}

TEST(SharedMemoryMultiProcTest, HoldersKilledLeaveNothingAlive) {
  test::TempPrefix prefix;
  std::vector<ChildProcess> children;
  for (int i = 0; i < 3; ++i)
    children.push_back(ChildProcess::Start("HoldAndWait", {std::to_string(i)}));
  ASSERT_TRUE(test::WaitUntil(
      [] { return test::Exists("held-0") && test::Exists("held-1") && test::Exists("held-2"); }));
  EXPECT_TRUE(SharedMemory::Exists("Held"));
  for (auto& c : children) c.Kill(SIGKILL);
  for (auto& c : children) EXPECT_EQ(c.Wait(), 128 + SIGKILL);

  EXPECT_FALSE(SharedMemory::Exists("Held"));
  EXPECT_FALSE(SharedMemory::OpenExisting("Held").IsOpen());
  SharedMemory fresh = SharedMemory::CreateOrOpen("Held", 512);
  ASSERT_TRUE(fresh.IsOpen());
  EXPECT_FALSE(fresh.AlreadyExisted());
  EXPECT_EQ(fresh.Size(), 512u);
  auto* bytes = static_cast<unsigned char*>(fresh.Data());
  for (uint32_t i = 0; i < fresh.Size(); ++i) ASSERT_EQ(bytes[i], 0) << "stale contents at " << i;
}

// Creates `args[0]` and exits normally (closing it).
ZEL_TEST_CHILD(CreateAndLeave) {
  SharedMemory m = SharedMemory::CreateOrOpen(args.at(0).c_str(), 64);
  return m.IsOpen() ? 0 : 1;
}

bool DirectoryExists(const std::string& path) { return std::filesystem::exists(path); }

TEST(RuntimeDirectoryLifetimeTest, TheLastCloseTakesTheDirectoryAlong) {
  test::TempPrefix prefix;
  const std::string directory = posix::RuntimeDirectoryPath();
  {
    SharedMemory a = SharedMemory::CreateOrOpen("A", 64);
    SharedMemory b = SharedMemory::CreateOrOpen("B", 64);
    ASSERT_TRUE(a.IsOpen() && b.IsOpen());
    a.Close();
    EXPECT_TRUE(DirectoryExists(directory));
  }
  EXPECT_FALSE(DirectoryExists(directory));
  // A look for an object leaves nothing behind either, and the next creation makes it anew.
  EXPECT_FALSE(SharedMemory::Exists("A"));
  EXPECT_FALSE(DirectoryExists(directory));
  SharedMemory again = SharedMemory::CreateOrOpen("A", 64);
  EXPECT_TRUE(again.IsOpen());
}

TEST(RuntimeDirectoryLifetimeTest, LeftoversOfKilledProcessesGoWithTheNextProcessToStart) {
  test::TempPrefix prefix;
  const std::string directory = posix::RuntimeDirectoryPath();
  ChildProcess holder = ChildProcess::Start("HoldAndWait", {"0"});
  ASSERT_TRUE(test::WaitUntil([] { return test::Exists("held-0"); }));
  holder.Kill(SIGKILL);
  holder.Wait();
  ASSERT_TRUE(DirectoryExists(directory + "Held")) << "a killed holder leaves its file";

  ChildProcess next = ChildProcess::Start("CreateAndLeave", {"Fresh"});
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_FALSE(DirectoryExists(directory)) << "the next process swept the leftover and left";
}

TEST(RuntimeDirectoryLifetimeTest, ADirectoryOfAnotherPrefixWhoseProcessesWereKilledIsSwept) {
  test::TempPrefix prefix;
  const std::string ours = posix::RuntimeDirectoryPath();
  // A second prefix under the same root, all of whose processes were killed long ago.
  const std::string ownPrefix = std::getenv("ZEL_PREFIX");
  std::filesystem::create_directories(ownPrefix + "/other");
  setenv("ZEL_PREFIX", (ownPrefix + "/other").c_str(), 1);
  const std::string other = posix::RuntimeDirectoryPath();
  ChildProcess holder = ChildProcess::Start("HoldAndWait", {"1"});
  const bool held = test::WaitUntil([] { return test::Exists("held-1"); });
  holder.Kill(SIGKILL);
  holder.Wait();
  setenv("ZEL_PREFIX", ownPrefix.c_str(), 1);
  ASSERT_TRUE(held);
  ASSERT_TRUE(DirectoryExists(other + "Held"));
  // Just made: left alone, as one that is being set up.
  ChildProcess early = ChildProcess::Start("CreateAndLeave", {"Fresh"});
  EXPECT_EQ(early.Wait(), 0);
  EXPECT_TRUE(DirectoryExists(other + "Held"));
  const timespec longAgo[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), longAgo, 0), 0);

  ChildProcess next = ChildProcess::Start("CreateAndLeave", {"Fresh"});
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_FALSE(DirectoryExists(other));
  EXPECT_FALSE(DirectoryExists(ours));
}

}  // namespace
}  // namespace zel::platform
