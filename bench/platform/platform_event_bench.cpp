// Cross-process wake-up latency of a named Event against a pipe, measured in the same run.
// A parent and a forked child play ping-pong: the parent wakes the child, the child wakes the
// parent back; half a round trip is one wake-up. The two methods run in alternating blocks so
// that background load hits both alike. Goal: the event's median at or below the pipe's.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench/platform/bench_util.h"
#include "platform/event.h"

using zel::platform::Event;
using zel::platform::WaitResult;

namespace {

constexpr int kBlocks = 10;
constexpr int kPerBlock = 2000;
constexpr int kWarmUp = 500;

// Event ping-pong: the child answers `rounds` pings, then exits.
void EventChild(int rounds) {
  Event ping = Event::CreateNamed("BenchPing");
  Event pong = Event::CreateNamed("BenchPong");
  for (int i = 0; i < rounds; ++i) {
    if (ping.Wait(zel::platform::kInfinite) != WaitResult::kSignalled) _exit(1);
    pong.Set();
  }
  _exit(0);
}

void PipeChild(int in, int out, int rounds) {
  char b = 0;
  for (int i = 0; i < rounds; ++i) {
    if (read(in, &b, 1) != 1 || write(out, &b, 1) != 1) _exit(1);
  }
  _exit(0);
}

bool EventBlock(int rounds, std::vector<int64_t>* samples) {
  Event ping = Event::CreateNamed("BenchPing");
  Event pong = Event::CreateNamed("BenchPong");
  if (!ping.IsOpen() || !pong.IsOpen()) return false;
  pid_t pid = fork();
  if (pid == 0) EventChild(rounds);
  for (int i = 0; i < rounds; ++i) {
    int64_t t0 = zel::bench::NowNs();
    ping.Set();
    if (pong.Wait(10000) != WaitResult::kSignalled) return false;
    if (samples != nullptr) samples->push_back((zel::bench::NowNs() - t0) / 2);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool PipeBlock(int rounds, std::vector<int64_t>* samples) {
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) PipeChild(toChild[0], toParent[1], rounds);
  char b = 1;
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    int64_t t0 = zel::bench::NowNs();
    ok = write(toChild[1], &b, 1) == 1 && read(toParent[0], &b, 1) == 1;
    if (samples != nullptr) samples->push_back((zel::bench::NowNs() - t0) / 2);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  return ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main() {
  zel::bench::BenchPrefix prefix;
  if (!prefix.Ok()) return 1;
  std::vector<int64_t> event, pipeNs;
  if (!EventBlock(kWarmUp, nullptr) || !PipeBlock(kWarmUp, nullptr)) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  for (int b = 0; b < kBlocks; ++b) {
    if (!EventBlock(kPerBlock, &event) || !PipeBlock(kPerBlock, &pipeNs)) {
      std::fprintf(stderr, "block %d failed\n", b);
      return 1;
    }
  }
  double em = zel::bench::Percentile(event, 0.5), e99 = zel::bench::Percentile(event, 0.99);
  double pm = zel::bench::Percentile(pipeNs, 0.5), p99 = zel::bench::Percentile(pipeNs, 0.99);
  std::printf("cross-process wake-up, one way, %d samples each (ns)\n", kBlocks * kPerBlock);
  std::printf("  %-14s median %8.0f   p99 %8.0f\n", "named Event", em, e99);
  std::printf("  %-14s median %8.0f   p99 %8.0f\n", "pipe", pm, p99);
  std::printf("  ratio event/pipe: median %.2f   p99 %.2f   (goal: median <= 1.00)\n", em / pm,
              e99 / p99);
  return 0;
}
