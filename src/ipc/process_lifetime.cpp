#include "ipc/process_lifetime.h"

#include <cstdio>
#include <random>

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
  // Lives until the process ends; its destructor removes the object at a normal exit.
  static Lifetime lifetime;
  return lifetime.token;
}

bool LifetimeTokenAlive(uint32_t token) {
  if (token == 0) return true;
  char name[24];
  LifetimeName(token, name);
  return platform::SharedMemory::Exists(name);
}

}  // namespace zel
