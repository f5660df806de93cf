#include "zelctl/setup_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "zelctl/user_setup.h"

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

}  // namespace

void AddSetupCommand(CLI::App& app, std::function<int()>& action) {
  auto options = std::make_shared<SetupOptions>();
  auto* command = app.add_subcommand(
      "setup",
      "make the prefix ready: dosdevices/, VRXRP32.INI, COMn linked to the adapter's port, "
      "VRXRP32 listed in RP121032.INI, and the lower-case names RP1210 clients open; "
      "running it again changes nothing");
  command->add_option("--port", options->port,
                      "the adapter's serial device, e.g. /dev/serial/by-id/usb-…-port0 or "
                      "/dev/ttyUSB0");
  command->add_option("--com", options->comNumber, "the COM number to link the port as")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  command->add_option("--prefix", options->prefix,
                      "the prefix (default: $ZEL_PREFIX, else ~/.zel)");
  command->add_option("--ini", options->iniTemplate,
                      "the VRXRP32.INI to install (default: the installed template)");
  command->add_flag("--replace-ini", options->replaceIni,
                    "replace an existing VRXRP32.INI with the template");
  command->callback([&action, options] { action = [options] { return RunSetup(*options); }; });
}

}  // namespace zel::ctl
