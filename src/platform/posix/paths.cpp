// Prefix directory on Linux: $ZEL_PREFIX, else $HOME/.zel (else the password database's home
// directory), made absolute so that every process of one user that names the same prefix,
// from whatever working directory, agrees on it and on its runtime directory.

#include "platform/paths.h"

#include <pwd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/posix/posix.h"
#include "platform/posix/runtime_dir.h"

namespace zel::platform {
namespace {

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

}  // namespace

std::string PrefixDirectory() {
  std::string prefix;
  const char* env = std::getenv("ZEL_PREFIX");
  if (env != nullptr && *env != '\0') {
    prefix = env;
  } else {
    std::string home = HomeDirectory();
    if (home.empty()) return {};
    prefix = home + "/.zel";
  }
  std::error_code ec;
  // weakly_canonical resolves the existing part (symlinks, "..") and normalises the rest,
  // so "/tmp/p", "/tmp/p/" and "/tmp/x/../p" name one prefix.
  std::filesystem::path absolute = std::filesystem::absolute(prefix, ec);
  if (ec) return {};
  std::filesystem::path p = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return {};
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ConfigFilePath(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return {};
  std::string prefix = PrefixDirectory();
  if (prefix.empty()) return {};
  if (prefix.back() != '/') prefix += '/';
  return prefix + fileName;
}

std::string RuntimeDirectoryPath() { return posix::RuntimeDirectoryPath(); }

}  // namespace zel::platform
