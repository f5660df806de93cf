#include "zelctl/setup_command.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace zel::ctl {
namespace {

// The directory of this program (empty where the system does not say).
fs::path ProgramDirectory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self.parent_path();
}

// The first of `candidates` that exists, or empty.
std::string FirstExisting(std::initializer_list<fs::path> candidates) {
  std::error_code error;
  for (const fs::path& candidate : candidates) {
    if (!candidate.empty() && fs::exists(candidate, error)) {
      return fs::weakly_canonical(candidate, error).string();
    }
  }
  return {};
}

}  // namespace

int RunSetup(SetupOptions options) {
  const fs::path here = ProgramDirectory();
  if (options.prefix.empty()) options.prefix = DefaultPrefix();
  // Installed: bin/zelctl, lib/libVRXRP32.so, share/zel/VRXRP32.INI; in a build: bin/ holds
  // the library too, and the template is given by make install-config.
  if (options.iniTemplate.empty() && !here.empty()) {
    options.iniTemplate = FirstExisting({here / ".." / "share" / "zel" / "VRXRP32.INI"});
  }
  if (!here.empty()) {
    options.library =
        FirstExisting({here / ".." / "lib" / "libVRXRP32.so", here / "libVRXRP32.so"});
  }
  const SetupReport report = SetUpPrefix(options);
  for (const std::string& line : report.lines) std::printf("%s\n", line.c_str());
  if (!report.ok) std::fprintf(stderr, "zelctl: setup is not complete (see above)\n");
  return report.ok ? 0 : 1;
}

}  // namespace zel::ctl
