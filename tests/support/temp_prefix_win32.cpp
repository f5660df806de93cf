// TempPrefix on Windows: a fresh directory under the user's temporary directory, named in
// ZEL_PREFIX for the test and its children. Named objects live in the session's namespace
// whatever the prefix, so there is no runtime root of our own (ZEL_RUNTIME_ROOT is set to the
// prefix only to keep both variables alike) and tests under Wine run one at a time.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/temp_prefix.h"

namespace zel::test {
namespace {

// _putenv_s keeps the C runtime's copy (getenv) and the process environment (children) alike;
// an empty value removes the variable.
void SetVariable(const char* name, const char* value) { _putenv_s(name, value); }

std::string MakeTempDir(const std::filesystem::path& parent) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned tag = (GetCurrentProcessId() * 2654435761u) ^ (GetTickCount() * 40503u) ^ attempt;
    char name[32];
    std::snprintf(name, sizeof name, "zeltest-%08x", tag);
    std::string candidate = (parent / name).string();
    if (CreateDirectoryA(candidate.c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary directory in " + parent.string());
}

}  // namespace

void TempPrefix::Restore(const SavedVariable& saved) {
  SetVariable(saved.name, saved.present ? saved.value.c_str() : "");
}

TempPrefix::TempPrefix() : prefix_(Save("ZEL_PREFIX")), root_(Save("ZEL_RUNTIME_ROOT")) {
  path_ = MakeTempDir(std::filesystem::temp_directory_path());
  runtimeRoot_ = path_;
  SetVariable("ZEL_PREFIX", path_.c_str());
  SetVariable("ZEL_RUNTIME_ROOT", runtimeRoot_.c_str());
}

TempPrefix::~TempPrefix() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  Restore(prefix_);
  Restore(root_);
}

}  // namespace zel::test
