#pragma once
// Marker files in the test's prefix directory (children inherit ZEL_PREFIX): how the platform
// layer's cross-process tests and their child processes tell each other what happened.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"

namespace zel::test {

inline std::string MarkerPath(const std::string& name) {
  const char* prefix = std::getenv("ZEL_PREFIX");
  return std::string(prefix != nullptr ? prefix : ".") + "/" + name;
}

// Written under a temporary name and renamed, so a reader never sees half a value.
inline void WriteMarker(const std::string& name, uint64_t value = 1) {
  { std::ofstream(MarkerPath(name) + ".tmp") << value; }
  std::error_code ec;
  std::filesystem::rename(MarkerPath(name) + ".tmp", MarkerPath(name), ec);
}

inline bool ReadMarker(const std::string& name, uint64_t* value) {
  std::ifstream in(MarkerPath(name));
  return static_cast<bool>(in >> *value);
}

inline bool MarkerExists(const std::string& name) {
  uint64_t ignored = 0;
  return ReadMarker(name, &ignored);
}

// Waits for the marker and answers its value; 0 when it never came.
inline uint64_t WaitForMarker(const std::string& name) {
  uint64_t value = 0;
  WaitUntil([&] { return ReadMarker(name, &value); }, std::chrono::seconds(30));
  return value;
}

}  // namespace zel::test
