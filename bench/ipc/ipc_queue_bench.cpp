// Throughput of one producer process and one consumer process: our SharedQueue (a ring of
// the size of "ZEL_OutBuf", Put / TakeRecord, waiting by yielding) against
// boost::interprocess::message_queue holding the same bytes, with the same record sizes, in
// the same run. Every contender runs at least 10 times for at least a second each, taking turns
// within each round so that load from elsewhere on the machine hits them alike; the figures
// are the medians of the message rates, and the ratios are taken between medians.
//
// Every consumer checks the sequence number in each record, so a lost or reordered record
// fails the run instead of making it fast.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "ipc/queue_record.h"
#include "ipc/shared_queue.h"

namespace bip = boost::interprocess;

namespace {

constexpr int kRepeats = 11;
constexpr double kMinRunSeconds = 1.0;
constexpr uint32_t kCalibrationMessages = 200000;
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

double OurQueue(uint32_t recordSize, uint32_t messages) {
  // The parent holds the queue so it outlives both children and starts empty each run.
  zel::SharedQueue holder(kOurQueue, zel::kOutputQueueSize);
  if (!holder.IsOpen()) return -1;
  holder.Clear();
  auto producer = [&] {
    zel::SharedQueue q(kOurQueue, zel::kOutputQueueSize);
    uint8_t record[zel::kMaxRecordSize] = {};
    for (uint32_t i = 0; i < messages; ++i) {
      FillRecord(record, recordSize, i);
      while (!q.Put(record)) std::this_thread::yield();
    }
    return true;
  };
  auto consumer = [&] {
    zel::SharedQueue q(kOurQueue, zel::kOutputQueueSize);
    uint8_t record[zel::kMaxRecordSize];
    for (uint32_t i = 0; i < messages; ++i) {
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
double BoostQueue(uint32_t recordSize, uint32_t messages, bool blocking) {
  const std::string name = "zel_bench_boost_" + std::to_string(getpid());
  bip::message_queue::remove(name.c_str());
  bip::message_queue holder(bip::create_only, name.c_str(), 262144 / recordSize, recordSize);
  auto producer = [&] {
    bip::message_queue q(bip::open_only, name.c_str());
    uint8_t record[zel::kMaxRecordSize] = {};
    for (uint32_t i = 0; i < messages; ++i) {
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
    for (uint32_t i = 0; i < messages; ++i) {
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

struct Contender {
  const char* label;
  std::function<double(uint32_t recordSize, uint32_t messages)> run;
};

// Median message rate of each contender (0 when any run failed), and the range seen.
struct Figures {
  double median = 0;
  double low = 0;
  double high = 0;
  double seconds = 0;         // mean length of a run
  std::vector<double> rates;  // one per round, in round order
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<Figures> Measure(const std::vector<Contender>& contenders, uint32_t recordSize) {
  // Message counts start from a short run of each contender; a run that ends sooner than
  // kMinRunSeconds (the machine was faster than at the start) is not counted, and is repeated
  // with a count scaled up to last long enough.
  std::vector<uint32_t> messages;
  for (const Contender& c : contenders) {
    const double seconds = c.run(recordSize, kCalibrationMessages);
    if (seconds <= 0) return {};
    messages.push_back(static_cast<uint32_t>(kCalibrationMessages / seconds * kMinRunSeconds));
  }
  std::vector<std::vector<double>> rates(contenders.size());
  std::vector<double> totalSeconds(contenders.size(), 0);
  for (int r = 0; r < kRepeats; ++r) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      double seconds = 0;
      for (;;) {
        seconds = contenders[k].run(recordSize, messages[k]);
        if (seconds <= 0) return {};
        if (seconds >= kMinRunSeconds) break;
        messages[k] = static_cast<uint32_t>(messages[k] * kMinRunSeconds * 1.25 / seconds);
      }
      rates[k].push_back(messages[k] / seconds);
      totalSeconds[k] += seconds;
    }
  }
  std::vector<Figures> figures;
  for (size_t k = 0; k < contenders.size(); ++k) {
    figures.push_back({Median(rates[k]), *std::min_element(rates[k].begin(), rates[k].end()),
                       *std::max_element(rates[k].begin(), rates[k].end()),
                       totalSeconds[k] / kRepeats, rates[k]});
  }
  return figures;
}

}  // namespace

int main() {
  // Named objects go to the runtime directory of a private prefix.
  char prefix[] = "/tmp/zel-bench-XXXXXX";
  if (mkdtemp(prefix) == nullptr) return 1;
  setenv("ZEL_PREFIX", prefix, 1);

  const std::vector<Contender> contenders = {
      {"SharedQueue Put/TakeRecord", [](uint32_t size, uint32_t n) { return OurQueue(size, n); }},
      {"boost send/receive", [](uint32_t size, uint32_t n) { return BoostQueue(size, n, true); }},
      {"boost try_send/try_receive+yield",
       [](uint32_t size, uint32_t n) { return BoostQueue(size, n, false); }},
  };
  std::printf("median of %d runs of at least %.1f s each; one producer and one consumer process\n",
              kRepeats, kMinRunSeconds);
  bool failed = false;
  for (uint32_t size : {20u, 200u}) {
    const std::vector<Figures> figures = Measure(contenders, size);
    if (figures.empty()) {
      std::printf("%u B: a run failed (lost or reordered record, or a process error)\n", size);
      failed = true;
      continue;
    }
    std::printf("%u-byte records:\n", size);
    for (size_t k = 0; k < contenders.size(); ++k) {
      std::printf("  %-34s median %10.0f msg/s  (range %10.0f - %10.0f, %.2f s per run)\n",
                  contenders[k].label, figures[k].median, figures[k].low, figures[k].high,
                  figures[k].seconds);
    }
    const size_t boostBlocking = contenders.size() - 2;
    const size_t boostTry = contenders.size() - 1;
    // Also the median of the ratios within each round, which load that drifts between rounds
    // disturbs less.
    auto roundRatio = [&](size_t k, size_t peer) {
      std::vector<double> ratios;
      for (int r = 0; r < kRepeats; ++r)
        ratios.push_back(figures[k].rates[r] / figures[peer].rates[r]);
      return Median(ratios);
    };
    for (size_t k = 0; k < boostBlocking; ++k) {
      std::printf(
          "  %s: ratio of medians / boost send/receive %.2fx, / boost try %.2fx;"
          " median of round ratios %.2fx, %.2fx\n",
          contenders[k].label, figures[k].median / figures[boostBlocking].median,
          figures[k].median / figures[boostTry].median, roundRatio(k, boostBlocking),
          roundRatio(k, boostTry));
    }
  }
  std::printf("goal: SharedQueue >= 2x Boost message_queue\n");
  std::string cleanup = std::string("rm -rf ") + prefix;
  if (std::system(cleanup.c_str()) != 0) return 1;
  return failed ? 1 : 0;
}
