#pragma once
// A private configuration prefix and runtime directory for a fuzz target that touches named
// objects or configuration files, so that runs never meet each other's objects or a user's
// own. Made once per process; removed at exit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zel::fuzz {

class FuzzPrefix {
 public:
  static FuzzPrefix& Get() {
    static FuzzPrefix* prefix = new FuzzPrefix;  // kept to the end: used by atexit
    return *prefix;
  }
  const std::string& Path() const { return path_; }
  // A file of the prefix directory.
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  FuzzPrefix() {
    char prefix[] = "/dev/shm/zel-fuzz-prefix-XXXXXX";  // on tmpfs: files are written per run
    char root[] = "/dev/shm/zel-fuzz-root-XXXXXX";
    if (mkdtemp(prefix) == nullptr || mkdtemp(root) == nullptr) std::abort();
    path_ = prefix;
    root_ = root;
    setenv("ZEL_PREFIX", prefix, 1);
    setenv("ZEL_RUNTIME_ROOT", root, 1);
    std::atexit([] {
      const FuzzPrefix& p = Get();
      const std::string command = "rm -rf '" + p.path_ + "' '" + p.root_ + "'";
      [[maybe_unused]] const int rc = std::system(command.c_str());
    });
  }
  std::string path_;
  std::string root_;
};

// Writes `size` bytes to `path`, replacing it; false when it cannot.
inline bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace zel::fuzz
