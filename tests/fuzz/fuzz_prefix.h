#pragma once
// A private configuration prefix and runtime directory for a fuzz target that touches named
// objects or configuration files, so that runs never meet each other's objects or a user's
// own: /dev/shm/zel-fuzz-prefix-<pid> and /dev/shm/zel-fuzz-root-<pid>, made once per
// process. libFuzzer does not always leave through exit(), so each run also removes the
// directories of fuzz runs whose process is gone.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  static constexpr const char* kBase = "/dev/shm";
  static constexpr const char* kStems[] = {"zel-fuzz-prefix-", "zel-fuzz-root-"};

  static void Remove(const std::string& path) {
    const std::string command = "rm -rf '" + path + "'";
    [[maybe_unused]] const int rc = std::system(command.c_str());
  }

  // Directories of earlier runs whose process has ended.
  static void RemoveLeftovers() {
    DIR* dir = opendir(kBase);
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
      for (const char* stem : kStems) {
        if (std::strncmp(entry->d_name, stem, std::strlen(stem)) != 0) continue;
        const long pid = std::strtol(entry->d_name + std::strlen(stem), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
          Remove(std::string(kBase) + "/" + entry->d_name);
        }
      }
    }
    closedir(dir);
  }

  FuzzPrefix() {
    RemoveLeftovers();
    const std::string pid = std::to_string(getpid());
    path_ = std::string(kBase) + "/" + kStems[0] + pid;
    root_ = std::string(kBase) + "/" + kStems[1] + pid;
    Remove(path_);
    Remove(root_);
    if (mkdir(path_.c_str(), 0700) != 0 || mkdir(root_.c_str(), 0700) != 0) std::abort();
    setenv("ZEL_PREFIX", path_.c_str(), 1);
    setenv("ZEL_RUNTIME_ROOT", root_.c_str(), 1);
    std::atexit([] {
      Remove(Get().path_);
      Remove(Get().root_);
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
