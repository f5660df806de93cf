// What only the POSIX backend's shared memory shows: each object is a file of the runtime
// directory, on a file system that may fill up.

#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/markers.h"
#include "platform/posix/runtime_dir.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

TEST(SharedMemoryPosixTest, LastCloseRemovesTheObjectsFile) {
  test::TempPrefix prefix;
  std::string file = posix::RuntimeDirectoryPath() + "ZEL_OutBuf";
  {
    SharedMemory a = SharedMemory::CreateOrOpen("ZEL_OutBuf", 262668);
    ASSERT_TRUE(a.IsOpen());
    EXPECT_EQ(access(file.c_str(), F_OK), 0) << "no file for the object: " << file;
  }
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the file of a closed object stays: " << file;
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

TEST(SharedMemoryPosixTest, FullFileSystemRefusesCreationInsteadOfFaultingLater) {
  test::TempPrefix prefix;
  std::string root = prefix.Path() + "/tiny";
  std::filesystem::create_directory(root);
  int code = ChildProcess::Start("FullTmpfs", {root}).Wait();
  if (code == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  EXPECT_EQ(code, 0) << "128 + 7 is SIGBUS: a write into pages that were never reserved";
}


// Creates "Held", marks `held-<args[0]>` and waits until killed.
ZEL_TEST_CHILD(HoldAndWait) {
  SharedMemory m = SharedMemory::CreateOrOpen("Held", 1024);
  if (!m.IsOpen()) return 1;
  std::memset(m.Data(), 0xAB, m.Size());
  test::WriteMarker("held-" + args.at(0));
  for (;;) pause();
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
  ASSERT_TRUE(test::WaitUntil([] { return test::MarkerExists("held-0"); }));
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
  const bool held = test::WaitUntil([] { return test::MarkerExists("held-1"); });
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
