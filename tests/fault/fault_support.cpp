/*
 * Gives the fault tests a shared vocabulary. Files in the directory named by ZEL_PREFIX act as
 * meeting points between a test and its child processes: they are created by Touch or WriteWhole
 * and polled by WaitForFile. Scans of /proc find the prefix's zelserv and show which processes
 * hold runtime files. ReadNumbered turns numbered J1939 messages back into a set of numbers plus a
 * duplicate count. Figure prints timing lines in a fixed format.
 */
#include "fault/fault_support.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ipc/connection_block.h"
#include "platform/paths.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"

namespace zel::test {

// Every meeting-point name goes through here, so a test and its children agree on paths as long as
// they share the ZEL_PREFIX environment variable.
std::string PrefixFile(const std::string& name) {
  return std::string(std::getenv("ZEL_PREFIX")) + "/" + name;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

void Touch(const std::string& path) { std::ofstream(path) << "1"; }

// The text goes to a ".part" sibling first, and the rename inside one directory replaces the name
// at once. A reader polling FileExists therefore never opens a half-written file.
void WriteWhole(const std::string& name, const std::string& text) {
  const std::string path = PrefixFile(name);
  std::ofstream(path + ".part") << text;
  std::filesystem::rename(path + ".part", path);
}

bool WaitForFile(const std::string& name, std::chrono::milliseconds deadline) {
  return WaitUntil([&] { return FileExists(PrefixFile(name)); }, deadline);
}

bool ServerRunning() { return platform::SharedMemory::Exists(kServerInstanceName); }

// Only numeric /proc entries whose comm is "zelserv" are examined. The trailing NUL makes the
// value match whole: with prefix /tmp/a, an environment holding "ZEL_PREFIX=/tmp/ab" does not
// match.
int ServerPid() {
  const std::string wanted = std::string("ZEL_PREFIX=") + std::getenv("ZEL_PREFIX");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "zelserv") continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), {});
    // Variables are NUL-separated: match one whole.
    if (env.find(wanted + '\0') != std::string::npos) return std::stoi(pid);
  }
  return -1;
}

std::string RuntimeDirectory() { return platform::RuntimeDirectoryPath(); }

// Errors go to error codes instead of exceptions, so processes that exit mid-scan or fd
// directories that cannot be read are simply skipped. The cost grows with entries × processes ×
// descriptors.
std::string Listing(const std::string& directory) {
  std::string listing;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    listing += entry.path().filename().string();
    // Who still holds it (any process of ours with a descriptor on it).
    for (const auto& proc : std::filesystem::directory_iterator("/proc", error)) {
      std::error_code fdError;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
        std::error_code linkError;
        if (std::filesystem::equivalent(fd.path(), entry.path(), linkError)) {
          listing += "[held by " + proc.path().filename().string() + "]";
        }
      }
    }
    listing += " ";
  }
  return listing;
}

sim::BusMessage NumberedJ1939(uint8_t number) {
  uint8_t data[8];
  for (uint8_t& b : data) b = number;
  return sim::BusMessage::J1939(0xFEF1, 6, 0x21, 0xFF, data, 8);
}

// Numbers outside [first, first + count) are ignored, and a number seen again raises duplicates.
// With first 1 and count 1, the loop ends as soon as number 1 is in. The deadline is checked only
// between reads.
Received ReadNumbered(Rp1210Library& lib, int16_t client, int first, int count,
                      std::chrono::milliseconds deadline) {
  Received got;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (static_cast<int>(got.numbers.size()) < count && std::chrono::steady_clock::now() < end) {
    char buffer[64];
    const int16_t n = lib.ReadMessage(client, buffer, sizeof buffer, 1);
    if (n <= 0) continue;
    // The last byte is one of the eight data bytes, whatever the header before them.
    const int number = static_cast<uint8_t>(buffer[n - 1]);
    if (number < first || number >= first + count) continue;
    if (!got.numbers.insert(number).second) ++got.duplicates;
  }
  return got;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The flush makes a figure reach the output even if the process is killed or aborts later.
void Figure(const std::string& name, double value, const char* unit) {
  std::printf("FIGURE %s %.1f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

}  // namespace zel::test
