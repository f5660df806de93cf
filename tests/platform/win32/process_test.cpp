// The Windows backend's processes: a program started beside the module by its full path, with
// a priority class; the priority class of the process itself.

#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;

// Started by StartProgramBesideModule (the test binary is the program): reports its process
// id and its priority class.
ZEL_TEST_CHILD(StartedBesideModule) {
  test::WriteMarker("started-class", GetPriorityClass(GetCurrentProcess()));
  test::WriteMarker("started-pid", GetCurrentProcessId());
  return 0;
}

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(ProcessWin32Test, StartsProgramBesideModuleWithItsPriorityClass) {
  test::TempPrefix prefix;
  _putenv_s("ZEL_TEST_CHILD", "StartedBesideModule");
  // Without its extension, as the library names the server: ".exe" is added.
  std::string program = fs::path(test::SelfPath()).stem().string();
  bool started = StartProgramBesideModule(program.c_str(), PriorityClass::kHigh);
  _putenv_s("ZEL_TEST_CHILD", "");
  ASSERT_TRUE(started);
  uint64_t pid = test::WaitForMarker("started-pid");
  EXPECT_NE(pid, 0u);
  EXPECT_NE(pid, GetCurrentProcessId());
  uint64_t priorityClass = test::WaitForMarker("started-class");
  if (RunningUnderWine()) {
    // Wine accepts the class at creation but runs every process in the normal class.
    EXPECT_TRUE(priorityClass == HIGH_PRIORITY_CLASS || priorityClass == NORMAL_PRIORITY_CLASS);
  } else {
    EXPECT_EQ(priorityClass, static_cast<uint64_t>(HIGH_PRIORITY_CLASS));
  }
}

TEST(ProcessWin32Test, OwnPriorityClassIsSetAndRestored) {
  DWORD before = GetPriorityClass(GetCurrentProcess());
  ASSERT_TRUE(SetOwnPriorityClass(PriorityClass::kHigh));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  ASSERT_TRUE(SetOwnPriorityClass(PriorityClass::kNormal));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  SetPriorityClass(GetCurrentProcess(), before);
}

}  // namespace
}  // namespace zel::platform
