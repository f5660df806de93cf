// What only the POSIX backend's shared memory shows: each object is a file of the runtime
// directory, on a file system that may fill up.

#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace zel::platform
