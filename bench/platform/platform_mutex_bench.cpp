// NamedMutex lock/unlock, uncontended (one process) and contended (two processes hammering
// one mutex), beside two peers in the same run: a process-shared pthread mutex (the cost
// floor) and the same made robust (what NamedMutex is built on, without the wrapper).

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bench/platform/bench_util.h"
#include "platform/named_mutex.h"

using zel::platform::LockResult;
using zel::platform::NamedMutex;

namespace {

constexpr int kUncontended = 2000000;
constexpr int kContendedEach = 500000;

struct Ops {
  void (*lock)(void*);
  void (*unlock)(void*);
  void* arg;
};

void NamedLock(void* m) {
  if (static_cast<NamedMutex*>(m)->Lock() == LockResult::kFailed) _exit(2);
}
void NamedUnlock(void* m) { static_cast<NamedMutex*>(m)->Unlock(); }
void PlainLock(void* m) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)); }
void PlainUnlock(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

void Loop(const Ops& ops, int n) {
  for (int i = 0; i < n; ++i) {
    ops.lock(ops.arg);
    ops.unlock(ops.arg);
  }
}

double Uncontended(const Ops& ops) {
  int64_t t0 = zel::bench::NowNs();
  Loop(ops, kUncontended);
  return static_cast<double>(zel::bench::NowNs() - t0) / kUncontended;
}

// Two processes (this one and a forked one) each lock/unlock kContendedEach times; answers
// ns per lock/unlock pair over both.
double Contended(const Ops& ops) {
  int64_t t0 = zel::bench::NowNs();
  pid_t pid = fork();
  if (pid == 0) {
    Loop(ops, kContendedEach);
    _exit(0);
  }
  Loop(ops, kContendedEach);
  int st = 0;
  waitpid(pid, &st, 0);
  return static_cast<double>(zel::bench::NowNs() - t0) / (2.0 * kContendedEach);
}

}  // namespace

int main() {
  zel::bench::BenchPrefix prefix;
  if (!prefix.Ok()) return 1;
  NamedMutex named("BenchMutex");
  if (!named.IsOpen()) return 1;
  void* shared = mmap(nullptr, 2 * sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  auto* plain = static_cast<pthread_mutex_t*>(shared);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&plain[0], &attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&plain[1], &attr);

  struct Row {
    const char* name;
    Ops ops;
  };
  const Row rows[] = {
      {"NamedMutex", {&NamedLock, &NamedUnlock, &named}},
      {"pshared pthread mutex", {&PlainLock, &PlainUnlock, &plain[0]}},
      {"robust pshared pthread mutex", {&PlainLock, &PlainUnlock, &plain[1]}},
  };
  double u[3], c[3];
  for (int i = 0; i < 3; ++i) {
    Loop(rows[i].ops, 10000);
    u[i] = Uncontended(rows[i].ops);
    c[i] = Contended(rows[i].ops);
  }
  std::printf("lock + unlock (ns per pair)\n");
  for (int i = 0; i < 3; ++i) {
    std::printf("  %-30s uncontended %7.1f   contended (2 processes) %7.1f\n", rows[i].name, u[i],
                c[i]);
  }
  std::printf("  ratio NamedMutex/pthread: uncontended %.2f   contended %.2f\n", u[0] / u[1],
              c[0] / c[1]);
  std::printf("  ratio NamedMutex/robust:  uncontended %.2f   contended %.2f\n", u[0] / u[2],
              c[0] / c[2]);
  return 0;
}
