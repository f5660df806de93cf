// The POSIX backend's processes: a program started beside the module runs detached, in a
// session of its own, without our descriptors; priority classes are nice values of every thread.

#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;
using test::WaitUntil;

int ThreadNice(pid_t tid) {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : 1000;
}

// Whether this process may lower a nice value; probed on a throwaway thread so the test
// process itself keeps its priority.
bool MayRaisePriority() {
  bool allowed = false;
  std::thread([&allowed] {
    allowed = setpriority(PRIO_PROCESS, 0, ThreadNice(0) - 1) == 0;
  }).join();
  return allowed;
}

// Started by StartProgramBesideModule (the test binary is the program): reports how it was
// started into $ZEL_PREFIX/started.txt.
ZEL_TEST_CHILD(StartedBesideModule) {
  int inherited = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++inherited;
  }
  char stdinTarget[256] = {};
  ssize_t n = readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1);
  if (n < 0) n = 0;
  std::string dir = std::getenv("ZEL_PREFIX");
  {
    std::ofstream out(dir + "/started.tmp");
    out << getpid() << ' ' << getppid() << ' ' << getsid(0) << ' ' << inherited << ' '
        << ThreadNice(0) << ' ' << std::string(stdinTarget, static_cast<size_t>(n)) << '\n';
  }
  std::rename((dir + "/started.tmp").c_str(), (dir + "/started.txt").c_str());
  return 0;
}

TEST(ProcessPosixTest, StartsProgramBesideModuleDetached) {
  test::TempPrefix prefix;
  // A descriptor without close-on-exec that the program must not inherit.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  setenv("ZEL_TEST_CHILD", "StartedBesideModule", 1);
  std::string program = fs::path(test::SelfPath()).filename().string();
  bool started = StartProgramBesideModule(program.c_str(), PriorityClass::kHigh);
  unsetenv("ZEL_TEST_CHILD");
  close(leaked);
  ASSERT_TRUE(started);

  std::string report = prefix.Path() + "/started.txt";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(report); }));
  std::ifstream in(report);
  int pid = 0, ppid = 0, sid = 0, inherited = -1, nice = 0;
  std::string stdinTarget;
  in >> pid >> ppid >> sid >> inherited >> nice >> stdinTarget;
  EXPECT_GT(pid, 0);
  EXPECT_NE(ppid, getpid()) << "the program must not be our child";
  EXPECT_NE(sid, getsid(0)) << "the program runs in a session of its own";
  EXPECT_EQ(inherited, 0) << "no descriptor beyond 0, 1, 2 is inherited";
  EXPECT_EQ(stdinTarget, "/dev/null");
  EXPECT_EQ(nice, MayRaisePriority() ? -5 : ThreadNice(0));
  // Not a child of ours, so there is nothing for us to reap.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessPosixTest, RefusesAProgramThatIsNotExecutable) {
  // A regular file beside the module without the execute permission.
  std::string plainName = "p2-not-executable-" + std::to_string(getpid());
  std::string plainPath = ModuleDirectory() + "/" + plainName;
  { std::ofstream(plainPath) << "#!/bin/sh\nexit 0\n"; }
  chmod(plainPath.c_str(), 0644);
  // Should it start the test binary after all, it ends at once as an unknown child.
  setenv("ZEL_TEST_CHILD", "NoSuchChild", 1);
  EXPECT_FALSE(StartProgramBesideModule(plainName.c_str(), PriorityClass::kNormal));
  unsetenv("ZEL_TEST_CHILD");
  std::remove(plainPath.c_str());
}

// Exit code 0 when SetOwnPriorityClass moved every thread, or (without the privilege)
// reported the refusal; otherwise a code naming what went wrong.
ZEL_TEST_CHILD(PriorityClassOfAllThreads) {
  std::atomic<pid_t> otherTid{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    otherTid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::yield();
  });
  while (otherTid == 0) std::this_thread::yield();
  pid_t mainTid = static_cast<pid_t>(syscall(SYS_gettid));
  int before = ThreadNice(mainTid);
  int code = 0;
  if (SetOwnPriorityClass(PriorityClass::kRealtime)) {
    if (ThreadNice(mainTid) != -10 || ThreadNice(otherTid) != -10) code = 1;
    if (!SetOwnPriorityClass(PriorityClass::kNormal)) code = 2;
    if (ThreadNice(mainTid) != 0 || ThreadNice(otherTid) != 0) code = 3;
  } else if (MayRaisePriority() || ThreadNice(mainTid) != before) {
    code = 4;
  }
  stop = true;
  other.join();
  return code;
}

TEST(ProcessPosixTest, PriorityClassAppliesToEveryThread) {
  auto child = test::ChildProcess::Start("PriorityClassOfAllThreads");
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace zel::platform
