// Processes on every backend: the module's own directory and process id, and what
// StartProgramBesideModule refuses to start. (How a started program runs is each backend's
// own: see posix/ and win32/.)

#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/backend.h"
#include "platform/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;

ZEL_TEST_CHILD(ReportProcessId) {
  test::WriteMarker("pid", CurrentProcessId());
  return 0;
}

TEST(ProcessTest, ModuleDirectoryAndProcessIdAreThisProcesss) {
  EXPECT_EQ(fs::path(ModuleDirectory()), fs::path(test::SelfPath()).parent_path());
  test::TempPrefix prefix;
  test::ChildProcess child = test::ChildProcess::Start("ReportProcessId");
  int pid = child.Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(test::WaitForMarker("pid"), static_cast<uint64_t>(pid));
  EXPECT_NE(CurrentProcessId(), static_cast<uint32_t>(pid));
}

TEST(ProcessTest, RefusesWhatIsNotAProgramBesideTheModule) {
  std::string self = fs::path(test::SelfPath()).filename().string();
  std::string viaParent = (fs::path("..") / fs::path(ModuleDirectory()).filename() / self).string();
  std::string absolute = test::SelfPath();
  struct Case {
    const char* name;
    const char* why;
  } cases[] = {
      {nullptr, "no name"},
      {"", "empty name"},
      {"p2-no-such-program", "missing"},
      {".", "a directory"},
      {viaParent.c_str(), "a relative path"},
      {absolute.c_str(), "an absolute path"},
      {test::kProgramOnSearchPath, "found through the search path only"},
  };
  // Should a case start the test binary after all, it ends at once as an unknown child.
  test::SetEnvironment("ZEL_TEST_CHILD", "NoSuchChild");
  for (const Case& c : cases) {
    EXPECT_FALSE(StartProgramBesideModule(c.name, PriorityClass::kNormal)) << c.why;
  }
  test::SetEnvironment("ZEL_TEST_CHILD", nullptr);
}

}  // namespace
}  // namespace zel::platform
