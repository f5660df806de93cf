// Throughput of one producer process and one consumer process: our SharedQueue (a ring of
// the size of "ZEL_OutBuf", Put / TakeRecord, waiting by yielding) against
// boost::interprocess::message_queue holding the same bytes, with the same record sizes, in
// the same run. Prints messages per second of each and the ratio.
//
// Every consumer checks the sequence number in each record, so a lost or reordered record
// fails the run instead of making it fast.

#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "ipc/queue_record.h"
#include "ipc/shared_queue.h"

namespace bip = boost::interprocess;

namespace {

constexpr uint32_t kMessages = 1000000;
constexpr int kRepeats = 5;
constexpr const char* kOurQueue = "BenchQ";

// Runs `producer` and `consumer` in two child processes started together; answers the
// seconds from the start signal until both ended, or -1 when either failed.
double RunPair(const std::function<bool()>& producer, const std::function<bool()>& consumer) {
  int go[2];
  if (pipe(go) != 0) return -1;
  pid_t pids[2];
  const std::function<bool()>* bodies[2] = {&consumer, &producer};
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(2);
      _exit((*bodies[i])() ? 0 : 1);
    }
  }
  close(go[0]);
  const auto start = std::chrono::steady_clock::now();
  const char start2[2] = {'g', 'g'};
  if (write(go[1], start2, 2) != 2) return -1;
  close(go[1]);
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

void FillRecord(uint8_t* record, uint32_t recordSize, uint32_t sequence) {
  zel::PutU16(record, static_cast<uint16_t>(recordSize - zel::kRecordHeaderSize));
  zel::PutU32(record + 8, sequence);
}

double OurQueue(uint32_t recordSize) {
  // The parent holds the queue so it outlives both children and starts empty each run.
  zel::SharedQueue holder(kOurQueue, zel::kOutputQueueSize);
  if (!holder.IsOpen()) return -1;
  holder.Clear();
  auto producer = [&] {
    zel::SharedQueue q(kOurQueue, zel::kOutputQueueSize);
    uint8_t record[zel::kMaxRecordSize] = {};
    for (uint32_t i = 0; i < kMessages; ++i) {
      FillRecord(record, recordSize, i);
      while (!q.Put(record)) std::this_thread::yield();
    }
    return true;
  };
  auto consumer = [&] {
    zel::SharedQueue q(kOurQueue, zel::kOutputQueueSize);
    uint8_t record[zel::kMaxRecordSize];
    for (uint32_t i = 0; i < kMessages; ++i) {
      uint32_t n;
      while ((n = q.TakeRecord(record)) == 0) std::this_thread::yield();
      if (n != recordSize || zel::GetU32(record + 8) != i) return false;
    }
    return true;
  };
  return RunPair(producer, consumer);
}

// Boost queue of the same ring bytes; `blocking` uses send/receive, else try_send /
// try_receive with the same yielding wait as ours.
double BoostQueue(uint32_t recordSize, bool blocking) {
  const std::string name = "zel_bench_boost_" + std::to_string(getpid());
  bip::message_queue::remove(name.c_str());
  bip::message_queue holder(bip::create_only, name.c_str(), 262144 / recordSize, recordSize);
  auto producer = [&] {
    bip::message_queue q(bip::open_only, name.c_str());
    uint8_t record[zel::kMaxRecordSize] = {};
    for (uint32_t i = 0; i < kMessages; ++i) {
      FillRecord(record, recordSize, i);
      if (blocking) {
        q.send(record, recordSize, 0);
      } else {
        while (!q.try_send(record, recordSize, 0)) std::this_thread::yield();
      }
    }
    return true;
  };
  auto consumer = [&] {
    bip::message_queue q(bip::open_only, name.c_str());
    uint8_t record[zel::kMaxRecordSize];
    for (uint32_t i = 0; i < kMessages; ++i) {
      bip::message_queue::size_type n = 0;
      unsigned priority = 0;
      if (blocking) {
        q.receive(record, recordSize, n, priority);
      } else {
        while (!q.try_receive(record, recordSize, n, priority)) std::this_thread::yield();
      }
      if (n != recordSize || zel::GetU32(record + 8) != i) return false;
    }
    return true;
  };
  const double seconds = RunPair(producer, consumer);
  bip::message_queue::remove(name.c_str());
  return seconds;
}

// Messages per second of the fastest run (0 when a run failed). The contenders take turns
// within each repeat, so that load from elsewhere on the machine hits them alike.
struct Rates {
  double ours = 0;
  double boostBlocking = 0;
  double boostTry = 0;
};

Rates Measure(uint32_t recordSize) {
  double best[3] = {-1, -1, -1};
  bool failed = false;
  for (int r = 0; r < kRepeats; ++r) {
    const double seconds[3] = {OurQueue(recordSize), BoostQueue(recordSize, true),
                               BoostQueue(recordSize, false)};
    for (int k = 0; k < 3; ++k) {
      if (seconds[k] <= 0) failed = true;
      if (best[k] < 0 || seconds[k] < best[k]) best[k] = seconds[k];
    }
  }
  if (failed) return {};
  return {kMessages / best[0], kMessages / best[1], kMessages / best[2]};
}

}  // namespace

int main() {
  // Named objects go to the runtime directory of a private prefix.
  char prefix[] = "/tmp/zel-bench-XXXXXX";
  if (mkdtemp(prefix) == nullptr) return 1;
  setenv("ZEL_PREFIX", prefix, 1);

  std::printf("%u messages per run, best of %d; one producer and one consumer process\n", kMessages,
              kRepeats);
  std::printf("%-7s %14s %18s %18s %10s %10s\n", "record", "SharedQueue/s", "boost send/recv/s",
              "boost try+yield/s", "ratio s/r", "ratio try");
  bool failed = false;
  for (uint32_t size : {20u, 200u}) {
    const Rates r = Measure(size);
    failed = failed || r.ours == 0;
    std::printf("%-7s %14.0f %18.0f %18.0f %9.2fx %9.2fx\n", (std::to_string(size) + " B").c_str(),
                r.ours, r.boostBlocking, r.boostTry,
                r.boostBlocking > 0 ? r.ours / r.boostBlocking : 0,
                r.boostTry > 0 ? r.ours / r.boostTry : 0);
  }
  std::printf(
      "ratio = SharedQueue / Boost message_queue (send/receive, or try_send/try_receive "
      "with the same yielding wait as ours); goal >= 2x\n");
  std::string cleanup = std::string("rm -rf ") + prefix;
  if (std::system(cleanup.c_str()) != 0) return 1;
  return failed ? 1 : 0;
}
