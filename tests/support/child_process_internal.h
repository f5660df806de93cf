#pragma once
// What the platform variants of the child-process helpers provide to the common part.

#include <string>
#include <vector>

namespace zel::test {

// Storage behind SelfPath(); each platform fills it in SetSelfPath.
std::string& SelfPathStorage();
// Starts `path` with `args` and this process's environment, with ZEL_TEST_CHILD set to
// `childName` (or removed when null). Answers the process id, -1 on failure.
int SpawnChild(const std::string& path, const std::vector<std::string>& args,
               const char* childName);

}  // namespace zel::test
