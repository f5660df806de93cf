#pragma once
// Helpers of the platform benchmarks: a private prefix, a clock, percentiles.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace zel::bench {

// Points ZEL_PREFIX at a fresh directory, so the benchmark's objects are its own.
class BenchPrefix {
 public:
  BenchPrefix() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
      setenv("ZEL_PREFIX", path_.c_str(), 1);
    }
  }
  ~BenchPrefix() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[i]);
}

}  // namespace zel::bench
