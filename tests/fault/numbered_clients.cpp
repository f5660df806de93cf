/*
 * Runs groups of RP1210 J1939 clients in child processes and steps them through a run that the
 * test controls through files named "stem-tag" or "stem-tag-p" in the prefix. A child announces
 * itself with "waiting", waits for "go", connects its clients on threads, says "ready", and reads
 * until each client has the stream, fails, or runs out of time. It then writes one result line per
 * client to "got" and holds its connections until "bye". NumberedGroup is the parent side: it
 * starts the children, creates go, sent and bye, and waits for the children's files in that order.
 * Timestamps in the files use SteadyMs on both sides, so they compare.
 */
#include "fault/numbered_clients.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "api/surface/rp1210_library.h"
#include "fault/fault_support.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counted from the parent's "sent" time, not from the start of reading.
constexpr auto kReadAfterSent = 15s;  // a client that has nothing by then is starved
constexpr auto kLongest = 180s;

int64_t NowMs() { return SteadyMs(); }

// Name("got", "t", "2") gives "got-t-2", and Name("go", "t") gives "go-t".
std::string Name(const std::string& stem, const std::string& tag, const std::string& p = {}) {
  return p.empty() ? stem + "-" + tag : stem + "-" + tag + "-" + p;
}

// A missing or empty file yields 0.
int64_t ReadNumber(const std::string& name) {
  std::ifstream file(PrefixFile(name));
  int64_t value = 0;
  file >> value;
  return value;
}

// error holds either the negated read result or SendCommand's raw result. errorAt is in SteadyMs.
struct ClientState {
  int16_t id = -1;
  std::set<int> numbers;
  int error = 0;
  int64_t errorAt = 0;
};

// Reads every client without blocking until each has the whole stream or an error, or until
// the stream has had its time.
void ReadStreams(Rp1210Library& lib, std::vector<ClientState>& clients, const std::string& tag,
                 int length) {
  const auto start = Clock::now();
  int64_t sentAt = -1;
  for (;;) {
    // "sent" is written whole, so its timestamp is read once, as soon as the file appears.
    if (sentAt < 0 && FileExists(PrefixFile(Name("sent", tag)))) {
      sentAt = ReadNumber(Name("sent", tag));
    }
    bool allDone = true;
    bool progress = false;
    for (ClientState& c : clients) {
      if (c.id < 0 || c.id > 15 || c.error != 0) continue;
      if (static_cast<int>(c.numbers.size()) >= length) continue;
      char buffer[64];
      const int16_t n = lib.ReadMessage(c.id, buffer, sizeof buffer, 0);
      if (n > 0) {
        const int number = static_cast<uint8_t>(buffer[n - 1]);
        if (number < length) c.numbers.insert(number);
        progress = true;
      } else if (n < 0) {
        c.error = -n;
        c.errorAt = NowMs();
      }
      // With length 10, a client holding 9 numbers and no error keeps allDone false.
      if (c.error == 0 && static_cast<int>(c.numbers.size()) < length) allDone = false;
    }
    if (allDone) return;
    if (sentAt >= 0 && NowMs() - sentAt > std::chrono::milliseconds(kReadAfterSent).count()) return;
    if (Clock::now() - start > kLongest) return;
    // Sleeps only after a pass in which no client got a message, so a busy stream is read without
    // delay.
    if (!progress) std::this_thread::sleep_for(1ms);
  }
}

// Args: tag, process number, clients, stream length.
ZEL_TEST_CHILD(numbered_clients) {
  const std::string& tag = args.at(0);
  const std::string& p = args.at(1);
  const int count = std::stoi(args.at(2));
  const int length = std::stoi(args.at(3));
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  // Announcing before waiting for "go" lets the parent release every process at once, after all
  // have loaded the library.
  Touch(PrefixFile(Name("waiting", tag, p)));
  if (!WaitForFile(Name("go", tag), kLongest)) return 11;
  WriteWhole(Name("entered", tag, p), std::to_string(NowMs()));

  std::vector<ClientState> clients(static_cast<size_t>(count));
  std::vector<int> connectStatus(static_cast<size_t>(count), -1);
  {
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k) {
      // One thread per client makes the connects run concurrently. connectStatus keeps the failing
      // connect result or 0.
      threads.emplace_back([&, k] {
        ClientState& c = clients[static_cast<size_t>(k)];
        c.id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
        if (c.id < 0 || c.id > 15) {
          connectStatus[static_cast<size_t>(k)] = c.id;
          return;
        }
        connectStatus[static_cast<size_t>(k)] = 0;
        const int16_t passAll =
            lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, c.id, nullptr, 0);
        if (passAll != 0) {
          c.error = passAll;
          c.errorAt = NowMs();
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  Touch(PrefixFile(Name("ready", tag, p)));
  ReadStreams(lib, clients, tag, length);

  // Without a "sent" file, error times are measured from now instead.
  const int64_t sentAt =
      FileExists(PrefixFile(Name("sent", tag))) ? ReadNumber(Name("sent", tag)) : NowMs();
  std::ostringstream out;
  for (size_t k = 0; k < clients.size(); ++k) {
    const ClientState& c = clients[k];
    // Line format: connect status, how many numbers arrived, the error code, and milliseconds from
    // "sent" to the error (0 when there is none).
    out << connectStatus[k] << " " << c.numbers.size() << " " << c.error << " "
        << (c.error != 0 ? c.errorAt - sentAt : 0) << "\n";
  }
  WriteWhole(Name("got", tag, p), out.str());
  // Clients stay connected until the parent asks, so it can observe the server with them still
  // attached. Disconnect results are not checked.
  if (!WaitForFile(Name("bye", tag), kLongest)) return 12;
  for (const ClientState& c : clients) {
    if (c.id >= 0 && c.id <= 15) lib.ClientDisconnect(c.id);
  }
  WriteWhole(Name("left", tag, p), std::to_string(NowMs()));
  return 0;
}

ZEL_TEST_CHILD(busy_loop) {
  std::atomic<uint64_t> spin{0};
  // The atomic increment is an observable side effect, so the compiler may not remove this endless
  // loop, and it keeps one CPU busy.
  for (;;) spin.fetch_add(1, std::memory_order_relaxed);
}

// True once each process 0 to processes − 1 has its file. With zero processes it is true at once.
bool AllOf(const std::string& stem, const std::string& tag, int processes) {
  for (int p = 0; p < processes; ++p) {
    if (!FileExists(PrefixFile(Name(stem, tag, std::to_string(p))))) return false;
  }
  return true;
}

}  // namespace

// Children start right away. Each receives the tag, its own index, the client count and the stream
// length.
NumberedGroup::NumberedGroup(std::string tag, int processes, int clients, int streamLength)
    : tag_(std::move(tag)), processes_(processes) {
  for (int p = 0; p < processes; ++p) {
    children_.push_back(ChildProcess::Start(
        "numbered_clients",
        {tag_, std::to_string(p), std::to_string(clients), std::to_string(streamLength)}));
  }
}

bool NumberedGroup::WaitLoaded(std::chrono::milliseconds deadline) {
  return WaitUntil([&] { return AllOf("waiting", tag_, processes_); }, deadline);
}

void NumberedGroup::Go() { Touch(PrefixFile(Name("go", tag_))); }

bool NumberedGroup::WaitReady(std::chrono::milliseconds deadline) {
  return WaitUntil([&] { return AllOf("ready", tag_, processes_); }, deadline);
}

void NumberedGroup::Sent() { WriteWhole(Name("sent", tag_), std::to_string(NowMs())); }

bool NumberedGroup::WaitResults(std::chrono::milliseconds deadline) {
  return WaitUntil([&] { return AllOf("got", tag_, processes_); }, deadline);
}

// Lines are gathered by process and then by client. A missing "got" file adds nothing.
std::vector<ClientOutcome> NumberedGroup::Outcomes() const {
  std::vector<ClientOutcome> outcomes;
  for (int p = 0; p < processes_; ++p) {
    std::ifstream file(PrefixFile(Name("got", tag_, std::to_string(p))));
    ClientOutcome o;
    while (file >> o.connectStatus >> o.numbers >> o.error >> o.errorMs) outcomes.push_back(o);
  }
  return outcomes;
}

bool NumberedGroup::Leave(std::chrono::milliseconds deadline) {
  Bye();
  return WaitExit(deadline);
}

void NumberedGroup::Bye() { Touch(PrefixFile(Name("bye", tag_))); }

// Returns −1 while any process lacks the file. Otherwise it returns the largest timestamp, for
// example 120 when the values are 100 and 120.
int64_t NumberedGroup::Latest(const std::string& stem) const {
  int64_t latest = -1;
  for (int p = 0; p < processes_; ++p) {
    const std::string name = Name(stem, tag_, std::to_string(p));
    if (!FileExists(PrefixFile(name))) return -1;
    latest = std::max(latest, ReadNumber(name));
  }
  return latest;
}

// Each child gets the full deadline in turn, so the wait can reach processes × deadline. All
// children are waited on, even after one fails.
bool NumberedGroup::WaitExit(std::chrono::milliseconds deadline) {
  bool allZero = true;
  for (ChildProcess& child : children_) {
    if (child.Wait(deadline) != 0) allZero = false;
  }
  return allZero;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

ChildProcess StartBusyLoop() { return ChildProcess::Start("busy_loop"); }

}  // namespace zel::test
