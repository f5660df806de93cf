#pragma once
// A fresh configuration prefix per test: sets ZEL_PREFIX to a new temporary directory, so
// the test gets its own runtime directory of named objects, and removes it afterwards.

#include <string>

namespace zel::test {

class TempPrefix {
 public:
  TempPrefix();
  ~TempPrefix();
  TempPrefix(const TempPrefix&) = delete;
  TempPrefix& operator=(const TempPrefix&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace zel::test
