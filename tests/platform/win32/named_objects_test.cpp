// The Windows backend's object names: a backslash would select a kernel namespace ("Local\",
// "Global\"), so every kind of named object refuses it.

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

namespace zel::platform {
namespace {

TEST(NamedObjectsWin32Test, BackslashNamesAreRefused) {
  for (const char* name : {"Local\\ZelObject", "Global\\ZelObject"}) {
    EXPECT_FALSE(Event::CreateNamed(name).IsOpen()) << name;
    NamedMutex m(name);
    EXPECT_FALSE(m.IsOpen()) << name;
    EXPECT_EQ(m.Lock(), LockResult::kFailed) << name;
    EXPECT_FALSE(SharedMemory::CreateOrOpen(name, 64).IsOpen()) << name;
  }
}

}  // namespace
}  // namespace zel::platform
