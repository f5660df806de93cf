/*
 * Builds a user's configuration prefix one step at a time. Each helper appends readable lines to a
 * shared SetupReport and, on failure, sets its ok flag to false instead of throwing. SetUpPrefix
 * runs the steps in a fixed order: the prefix and its dosdevices directory first, then the COM
 * link with a port check, the INI copy and its lower-case link, the library link, and last the
 * driver list registration. Filesystem calls use the error_code overloads, so failures become
 * report lines rather than exceptions.
 */
#include "zelctl/user_setup.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "zelctl/driver_registry.h"

#if defined(__unix__)
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zel::ctl {
namespace {

constexpr const char* kApiName = "VRXRP32";

// An existing directory is reported and accepted; otherwise create_directories also creates
// missing parents.
bool MakeDirectory(const fs::path& path, SetupReport& report) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    report.lines.push_back(path.string() + ": exists");
    return true;
  }
  if (!fs::create_directories(path, error)) {
    report.lines.push_back("cannot create " + path.string() + ": " + error.message());
    // Assigns false and returns it, so one statement both records the failure and tells the caller
    // to stop.
    return report.ok = false;
  }
  report.lines.push_back("created " + path.string());
  return true;
}

// `link` -> `target`: created, kept when it leads there already, replaced when it is a link
// that leads elsewhere; anything else in its place is left alone and reported.
bool MakeLink(const fs::path& link, const fs::path& target, SetupReport& report) {
  std::error_code error;
  // symlink_status looks at the link itself rather than what it leads to, so a dangling link is
  // still seen as a link and can be replaced.
  const fs::file_status status = fs::symlink_status(link, error);
  if (fs::is_symlink(status)) {
    const fs::path current = fs::read_symlink(link, error);
    // Paths compare lexically, so a link that leads to the same file but is spelled differently
    // counts as leading elsewhere and is replaced.
    if (!error && current == target) {
      report.lines.push_back(link.string() + " -> " + target.string() + ": exists");
      return true;
    }
    // The removal's error is not checked; if the link stays, create_symlink below fails and that
    // failure is reported.
    fs::remove(link, error);
    report.lines.push_back("replacing " + link.string() + " -> " + current.string());
  } else if (fs::exists(status)) {
    report.lines.push_back(link.string() + ": exists and is not a link; kept");
    return true;
  }
  fs::create_symlink(target, link, error);
  if (error) {
    report.lines.push_back("cannot link " + link.string() + ": " + error.message());
    return report.ok = false;
  }
  report.lines.push_back("linked " + link.string() + " -> " + target.string());
  return true;
}

// The file of `name` in `dir` whatever the case of its name (the first in name order).
fs::path FindAnyCase(const fs::path& dir, const std::string& name) {
  std::error_code error;
  fs::path found;
  // With the error_code overload, a missing or unreadable directory yields no entries and an empty
  // result.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    const std::string candidate = entry.path().filename().string();
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(candidate[i])) ==
             std::toupper(static_cast<unsigned char>(name[i]));
    }
    // When several names differ only in case, the lexically smallest path wins: "RP121032.INI"
    // sorts before "rp121032.ini" because upper-case ASCII letters come first.
    if (same && (found.empty() || entry.path() < found)) found = entry.path();
  }
  return found;
}

bool CopyIni(const SetupOptions& options, const fs::path& ini, SetupReport& report) {
  std::error_code error;
  // This one check decides both whether the file is kept and whether the result reads "replaced"
  // or "installed".
  const bool present = fs::exists(ini, error);
  if (present && !options.replaceIni) {
    report.lines.push_back(ini.string() + ": exists; kept (--replace-ini replaces it)");
    return true;
  }
  // A missing template is an error only when a copy is actually needed, because the keep branch
  // has already returned.
  if (options.iniTemplate.empty() || !fs::is_regular_file(options.iniTemplate, error)) {
    report.lines.push_back("no VRXRP32.INI template found" +
                           (options.iniTemplate.empty() ? std::string() : " at " + options.iniTemplate) +
                           "; give one with --ini FILE");
    return report.ok = false;
  }
  // overwrite_existing is needed for the --replace-ini case; without it the copy would fail on the
  // file that is already there.
  fs::copy_file(options.iniTemplate, ini, fs::copy_options::overwrite_existing, error);
  if (error) {
    report.lines.push_back("cannot copy " + options.iniTemplate + ": " + error.message());
    return report.ok = false;
  }
  report.lines.push_back((present ? "replaced " : "installed ") + ini.string() + " from " +
                         options.iniTemplate);
  return true;
}

// What stands in the way of opening the port, as a "warning:" line; nothing when it opens.
void CheckPort(const fs::path& port, int comNumber, SetupReport& report) {
  std::error_code error;
  // A missing port is only a warning and leaves ok untouched, since the adapter may simply be
  // unplugged during setup.
  if (!fs::exists(port, error)) {
    report.lines.push_back("warning: " + port.string() +
                           " does not exist now (is the adapter plugged in?)");
    return;
  }
#if defined(__unix__)
  // access checks read and write permission against the real user id.
  if (access(port.c_str(), R_OK | W_OK) != 0) {
    report.lines.push_back("warning: " + port.string() +
                           " may not be opened by this user: sudo adduser $USER dialout, then "
                           "log in again");
  }
#endif
  // A USB adapter's ttyUSBn number depends on the order of plugging; its by-id name does not.
  const fs::path byId = "/dev/serial/by-id";
  // The port is already named by its by-id link, so there is nothing to suggest.
  if (port.parent_path() == byId) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(byId, error)) {
    // equivalent compares the files the paths resolve to, so the by-id symlink that leads to this
    // device matches the port.
    if (fs::equivalent(entry.path(), port, error)) {
      report.lines.push_back("note: " + entry.path().string() +
                             " names this adapter whatever the order of plugging; --port with "
                             "that name keeps COM" + std::to_string(comNumber) + " on it");
      return;
    }
  }
}

void RegisterDriver(const fs::path& prefix, SetupReport& report) {
  // An existing list in any letter case is reused; only when none exists is the upper-case name
  // created.
  fs::path list = FindAnyCase(prefix, "RP121032.INI");
  if (list.empty()) list = prefix / "RP121032.INI";
  std::string message;
  // The message is reported whether the entry was added or not.
  if (!AddDriverEntry(list.string(), kApiName, message)) report.ok = false;
  report.lines.push_back(message);
  // The exact names Linux RP1210 clients open.
  for (const char* name : {"RP121032.INI", "RP121032.ini"}) {
    // Each missing exact name becomes a relative link to the list's own filename, which resolves
    // inside the prefix. Example: a list found as "rp121032.ini" gets both RP121032.INI and
    // RP121032.ini linked to it.
    if (list.filename() != name) MakeLink(prefix / name, list.filename(), report);
  }
}

}  // namespace

std::string DefaultPrefix() {
  const char* prefix = std::getenv("ZEL_PREFIX");
  // An empty ZEL_PREFIX is treated as unset.
  if (prefix != nullptr && prefix[0] != '\0') return prefix;
  const char* home = std::getenv("HOME");
  // Without HOME the result is "/.zel".
  return std::string(home != nullptr ? home : "") + "/.zel";
}

SetupReport SetUpPrefix(const SetupOptions& options) {
  SetupReport report;
  const fs::path prefix = options.prefix;
  // Short-circuit: if the prefix cannot be created, dosdevices is never tried, and nothing else
  // runs after either failure.
  if (!MakeDirectory(prefix, report) || !MakeDirectory(prefix / "dosdevices", report)) return report;
  if (!options.port.empty()) {
    // Example: comNumber 3 gives <prefix>/dosdevices/com3.
    const fs::path com = prefix / "dosdevices" / ("com" + std::to_string(options.comNumber));
    std::error_code error;
    // An absolute target keeps the link independent of the current directory.
    const fs::path port = fs::absolute(options.port, error);
    // MakeLink also returns true when a non-link was kept, so the port is still checked in that
    // case.
    if (MakeLink(com, port, report)) CheckPort(port, options.comNumber, report);
  }
  const fs::path ini = prefix / "VRXRP32.INI";
  // A failed copy has already cleared ok, but the remaining steps still run.
  CopyIni(options, ini, report);
  // The relative target resolves next to the link, inside the prefix.
  MakeLink(prefix / "VRXRP32.ini", "VRXRP32.INI", report);
  if (!options.library.empty()) MakeLink(prefix / "VRXRP32.dll", options.library, report);
  RegisterDriver(prefix, report);
  return report;
}

}  // namespace zel::ctl
