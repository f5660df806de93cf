#include "support/temp_prefix.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zel::test {

TempPrefix::TempPrefix() {
  if (const char* old = std::getenv("ZEL_PREFIX")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "zeltest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  setenv("ZEL_PREFIX", path_.c_str(), 1);
}

TempPrefix::~TempPrefix() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (hadPrevious_) {
    setenv("ZEL_PREFIX", previous_.c_str(), 1);
  } else {
    unsetenv("ZEL_PREFIX");
  }
}

}  // namespace zel::test
