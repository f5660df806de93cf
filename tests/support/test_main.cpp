// Test main shared by every test executable: runs a registered child body when the process
// was started as a child (see child_process.h), else the GoogleTest suite.

#include <gtest/gtest.h>

namespace zel::test {
bool RunChildIfRequested(int argc, char** argv, int* exitCode);
void SetSelfPath(const char* argv0);
}  // namespace zel::test

int main(int argc, char** argv) {
  zel::test::SetSelfPath(argv[0]);
  int code = 0;
  if (zel::test::RunChildIfRequested(argc, argv, &code)) return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
