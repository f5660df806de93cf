#include "ipc/process_lifetime.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/paths.h"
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

}  // namespace

uint32_t OwnLifetimeToken() {
  // One per prefix this process has used (named objects are per prefix; tests change it).
  // They live until the process ends; their destructors remove the objects at a normal exit.
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Lifetime>> lifetimes;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<Lifetime>& lifetime = lifetimes[platform::PrefixDirectory()];
  if (!lifetime || lifetime->token == 0) lifetime = std::make_unique<Lifetime>();
  return lifetime->token;
}

bool LifetimeTokenAlive(uint32_t token) {
  if (token == 0) return true;
  char name[24];
  LifetimeName(token, name);
  return platform::SharedMemory::Exists(name);
}

}  // namespace zel
