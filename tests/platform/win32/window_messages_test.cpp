// The Windows backend's window messages go to real (message-only) windows, never to the
// calling thread's own queue.

#include "platform/window_messages.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace zel::platform {
namespace {

TEST(WindowMessageWin32Test, NoWindowIsNotTheCallersQueue) {
  EXPECT_FALSE(PostWindowMessage(0, 0xC000, 2, 3));
  EXPECT_FALSE(SendWindowMessage(0, 0xC000, 2, 3));
  MSG stray{};
  EXPECT_FALSE(PeekMessageA(&stray, nullptr, 0xC000, 0xC000, PM_REMOVE))
      << "a post to window 0 must not land in the thread's own queue";
}

}  // namespace
}  // namespace zel::platform
