#include "ipc/process_lifetime.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace zel {
namespace {

constexpr uint32_t kLifetimeObjectSize = 64;
constexpr int kTokenAttempts = 16;

void LifetimeName(uint32_t token, char (&name)[24]) {
  std::snprintf(name, sizeof name, "ZEL_Life%08X", static_cast<unsigned>(token));
}

struct Lifetime {
  platform::SharedMemory object;
  uint32_t token = 0;

  Lifetime() {
    std::random_device random;
    for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
      const uint32_t candidate = static_cast<uint32_t>(random());
      if (candidate == 0) continue;
      char name[24];
      LifetimeName(candidate, name);
      platform::SharedMemory created =
          platform::SharedMemory::CreateOrOpen(name, kLifetimeObjectSize);
      // A token some live process already holds is never shared.
      if (!created.IsOpen() || created.AlreadyExisted()) continue;
      object = std::move(created);
      token = candidate;
      return;
    }
  }
};

// One lifetime per prefix this process has used (named objects are per prefix; tests change
// it). Never destroyed: the library's unload at exit runs after every static destructor and
// still needs them.
struct Lifetimes {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<Lifetime>> byPrefix;
  uint32_t ownerProcess = 0;  // the process that made them (a fork child inherits them)
  bool keptUntilEnded = false;
  // Inherited from the parent of a fork: kept, never closed (see ForgetInherited).
  std::vector<std::unique_ptr<Lifetime>> inherited;
};

Lifetimes& State() {
  static Lifetimes* state = new Lifetimes;
  return *state;
}

// Under the lock: objects made by another process (our parent, before a fork) are its own;
// we let go of them without closing, which would remove them from under the parent.
void ForgetInherited(Lifetimes& state) {
  const uint32_t self = platform::CurrentProcessId();
  if (state.ownerProcess == self) return;
  for (auto& [prefix, lifetime] : state.byPrefix) state.inherited.push_back(std::move(lifetime));
  state.byPrefix.clear();
  state.ownerProcess = self;
}

// Ends the lifetimes at a normal exit, unless the library ends them after the static
// destructors (KeepLifetimeUntilEnded).
struct EndAtExit {
  ~EndAtExit() {
    bool kept = false;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      kept = State().keptUntilEnded;
    }
    if (!kept) EndOwnLifetime();
  }
};

}  // namespace

uint32_t OwnLifetimeToken() {
  static EndAtExit endAtExit;
  Lifetimes& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  ForgetInherited(state);
  std::unique_ptr<Lifetime>& lifetime = state.byPrefix[platform::PrefixDirectory()];
  if (!lifetime || lifetime->token == 0) lifetime = std::make_unique<Lifetime>();
  return lifetime->token;
}

bool LifetimeTokenAlive(uint32_t token) {
  if (token == 0) return true;
  char name[24];
  LifetimeName(token, name);
  return platform::SharedMemory::Exists(name);
}

void KeepLifetimeUntilEnded() {
  std::lock_guard<std::mutex> guard(State().lock);
  State().keptUntilEnded = true;
}

void EndOwnLifetime() {
  Lifetimes& state = State();
  std::map<std::string, std::unique_ptr<Lifetime>> ended;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    ForgetInherited(state);
    ended.swap(state.byPrefix);
  }
  const bool any = !ended.empty();
  ended.clear();  // closes the objects
  if (any) platform::RemoveLeftoverObjects();
}

}  // namespace zel
