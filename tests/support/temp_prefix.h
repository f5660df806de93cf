#pragma once
// A fresh configuration prefix per test: sets ZEL_PREFIX to a new temporary directory and
// ZEL_RUNTIME_ROOT to a new directory on /dev/shm, so the test gets its own runtime directory
// of named objects; both are removed afterwards and the old values restored.

#include <string>

namespace zel::test {

class TempPrefix {
 public:
  TempPrefix();
  ~TempPrefix();
  TempPrefix(const TempPrefix&) = delete;
  TempPrefix& operator=(const TempPrefix&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& RuntimeRoot() const { return runtimeRoot_; }

 private:
  struct SavedVariable {
    const char* name;
    std::string value;
    bool present = false;
  };
  static SavedVariable Save(const char* name);
  static void Restore(const SavedVariable& saved);

  std::string path_;
  std::string runtimeRoot_;
  SavedVariable prefix_;
  SavedVariable root_;
};

}  // namespace zel::test
