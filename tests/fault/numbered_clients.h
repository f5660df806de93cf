#pragma once
// Groups of application processes, each connecting J1939 clients with all filters passing
// and reading a numbered stream, as the field runs them. The test and its children meet
// through files in the prefix, named after the group's tag:
//   waiting-<tag>-<p>   process p is loaded and waits for go-<tag>
//   go-<tag>            every process of the group connects its clients at once
//   ready-<tag>-<p>     process p has tried all its connects (the results are in got-)
//   sent-<tag>          the test has put the numbered stream on the bus
//   got-<tag>-<p>       one line per client: connect status, numbers read, error, error ms
//   bye-<tag>           the processes disconnect their clients and end
//   entered-/left-<tag>-<p>  when process p saw go-<tag> / had disconnected all its clients
// (milliseconds of the steady clock, which every process of the machine shares)

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zel::test {

// What one client of a group saw.
struct ClientOutcome {
  int connectStatus = -1;  // the identifier's error (0 connected; else the code)
  int numbers = 0;         // distinct numbers of the stream read
  int error = 0;           // the first error a read or command answered (positive code), 0 none
  double errorMs = 0;      // when it came, counted from sent-<tag> (negative: before it)
};

class NumberedGroup {
 public:
  // Starts `processes` processes of `clients` J1939 clients each, reading numbers
  // [0, streamLength). They wait for Go().
  NumberedGroup(std::string tag, int processes, int clients, int streamLength);
  NumberedGroup(const NumberedGroup&) = delete;
  NumberedGroup& operator=(const NumberedGroup&) = delete;

  bool WaitLoaded(std::chrono::milliseconds deadline);
  void Go();
  // Waits until every process has tried its connects.
  bool WaitReady(std::chrono::milliseconds deadline);
  // To be called once the stream is on the bus; then waits for every process's results.
  void Sent();
  bool WaitResults(std::chrono::milliseconds deadline);
  std::vector<ClientOutcome> Outcomes() const;
  // Lets the processes disconnect and end; true when every one ended with exit code 0.
  bool Leave(std::chrono::milliseconds deadline);
  void Bye();
  bool WaitExit(std::chrono::milliseconds deadline);
  // When the last process saw go-<tag>, and when the last one had disconnected everything
  // (steady clock, ms); -1 when a process did not tell.
  int64_t LastEnteredMs() const { return Latest("entered"); }
  int64_t LastLeftMs() const { return Latest("left"); }

 private:
  int64_t Latest(const std::string& stem) const;

  std::string tag_;
  int processes_;
  std::vector<ChildProcess> children_;
};

// The steady clock in milliseconds, as the group's files give it.
int64_t SteadyMs();

// A process that keeps one core busy until it is killed (its ChildProcess is destroyed).
ChildProcess StartBusyLoop();

}  // namespace zel::test
