// The POSIX backend's message windows: queues of MessageWindow::kCapacity messages, and
// handles that are plain numbers.

#include "platform/window_messages.h"

#include <gtest/gtest.h>

#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

TEST(WindowMessagePosixTest, FullQueueRefusesAndWrapsInOrder) {
  test::TempPrefix prefix;
  MessageWindow window;
  MessageWindow other;
  ASSERT_TRUE(window.Create());
  ASSERT_TRUE(other.Create());

  uint32_t n = 0;
  for (; n < MessageWindow::kCapacity; ++n)
    ASSERT_TRUE(PostWindowMessage(window.Handle(), 1, n, 0));
  EXPECT_FALSE(PostWindowMessage(window.Handle(), 1, n, 0)) << "full";
  EXPECT_TRUE(PostWindowMessage(other.Handle(), 2, 0, 0)) << "other windows are not affected";

  // Take half, refill past the end of the ring, then everything comes out in order.
  WindowMessage m{};
  uint32_t expected = 0;
  for (; expected < MessageWindow::kCapacity / 2; ++expected) {
    ASSERT_TRUE(window.Read(m, 0));
    ASSERT_EQ(m.wParam, expected);
  }
  for (; n < MessageWindow::kCapacity * 3 / 2; ++n)
    ASSERT_TRUE(PostWindowMessage(window.Handle(), 1, n, 0));
  for (; expected < n; ++expected) {
    ASSERT_TRUE(window.Read(m, 0));
    ASSERT_EQ(m.wParam, expected);
  }
  EXPECT_FALSE(window.Read(m, 0)) << "empty";
}

TEST(WindowMessagePosixTest, PostToAHandleNeverCreatedFails) {
  test::TempPrefix prefix;
  MessageWindow window;
  ASSERT_TRUE(window.Create());
  EXPECT_FALSE(PostWindowMessage(window.Handle() + 1, 1, 2, 3));
}

}  // namespace
}  // namespace zel::platform
