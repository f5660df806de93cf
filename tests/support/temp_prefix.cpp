#include "support/temp_prefix.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zel::test {
namespace {

std::string MakeTempDir(const std::string& parent) {
  std::string tmpl = parent + "/zeltest-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
  return tmpl;
}

}  // namespace

void TempPrefix::Restore(const SavedVariable& saved) {
  if (saved.present) {
    setenv(saved.name, saved.value.c_str(), 1);
  } else {
    unsetenv(saved.name);
  }
}

TempPrefix::TempPrefix() : prefix_(Save("ZEL_PREFIX")), root_(Save("ZEL_RUNTIME_ROOT")) {
  path_ = MakeTempDir(std::filesystem::temp_directory_path().string());
  // Named objects belong on tmpfs, as in normal use; the runtime root is ours alone, so
  // removing it takes every object file the test left behind.
  struct stat st {};
  std::string shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : path_;
  runtimeRoot_ = MakeTempDir(shm);
  setenv("ZEL_PREFIX", path_.c_str(), 1);
  setenv("ZEL_RUNTIME_ROOT", runtimeRoot_.c_str(), 1);
}

TempPrefix::~TempPrefix() {
  std::error_code ec;
  std::filesystem::remove_all(runtimeRoot_, ec);
  std::filesystem::remove_all(path_, ec);
  Restore(prefix_);
  Restore(root_);
}

}  // namespace zel::test
