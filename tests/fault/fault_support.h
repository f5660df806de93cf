#pragma once
// Helpers of the fault suite: files in the test's prefix as a meeting point between the test
// and its child processes, finding and killing the prefix's server, numbered bus traffic and
// the figures each test prints ("FIGURE name value unit") for the record.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "api/surface/rp1210_library.h"
#include "zelsim/bus_message.h"

namespace zel::test {

std::string PrefixFile(const std::string& name);
bool FileExists(const std::string& path);
void Touch(const std::string& path);
// Writes <prefix>/name whole: it appears (by a rename) only once its text is in.
void WriteWhole(const std::string& name, const std::string& text);
// Waits until <prefix>/name exists.
bool WaitForFile(const std::string& name, std::chrono::milliseconds deadline);

// True while the prefix has a running server (its instance object exists).
bool ServerRunning();
// Process id of the prefix's zelserv (found by its name and its ZEL_PREFIX), -1 when none.
int ServerPid();
// The current prefix's runtime directory.
std::string RuntimeDirectory();
// The names in `directory` with the processes that hold each, for failure messages.
std::string Listing(const std::string& directory);

// A J1939 message whose eight data bytes are all `number`.
sim::BusMessage NumberedJ1939(uint8_t number);

// What a client read of numbered J1939 messages: the numbers seen and how many came twice.
struct Received {
  std::set<int> numbers;
  int duplicates = 0;
};
// Reads (blocking) until `count` numbers of [first, first + count) are in or `deadline` passes.
Received ReadNumbered(Rp1210Library& lib, int16_t client, int first, int count,
                      std::chrono::milliseconds deadline);

double MillisecondsSince(std::chrono::steady_clock::time_point start);
// Prints a figure for the record: "FIGURE <name> <value> <unit>".
void Figure(const std::string& name, double value, const char* unit);

}  // namespace zel::test
