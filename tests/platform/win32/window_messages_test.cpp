// The Windows backend's window messages: registered messages, posting and sending to real
// windows; a MessageWindow is a message-only window, which needs no display.

#include "platform/window_messages.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "platform/win32/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

TEST(WindowMessageWin32Test, RegisteredIdsAreSharedByNameAcrossProcesses) {
  test::TempPrefix prefix;
  uint32_t a = RegisterMessage("ZEL_RxMessage");
  uint32_t b = RegisterMessage("ZEL_Error");
  EXPECT_GE(a, 0xC000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterMessage("zel_rxmessage"), a) << "names compare case-insensitively";
  EXPECT_EQ(RegisterMessage(nullptr), 0u);
  EXPECT_EQ(RegisterMessage(""), 0u);
  EXPECT_EQ(RegisterMessage(std::string(256, 'x').c_str()), 0u) << "over 255 characters";
  ChildProcess child = ChildProcess::Start("RegisterInChild");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(test::WaitForMarker("child-id"), b);
}

ZEL_TEST_CHILD(RegisterInChild) {
  test::WriteMarker("child-id", RegisterMessage("ZEL_ERROR"));
  return 0;
}

// Creates a window, tells its handle, expects one message, then reads until it is killed.
ZEL_TEST_CHILD(WindowOwner) {
  MessageWindow window;
  if (!window.Create()) return 1;
  test::WriteMarker("handle", window.Handle());
  WindowMessage m{};
  if (!window.Read(m, 30000)) return 2;
  test::WriteMarker("received", m.msg == 0xC123 && m.wParam == 145 && m.lParam == 255 ? 1 : 2);
  window.Read(m, 0xFFFFFFFFu);
  return 4;
}

TEST(WindowMessageWin32Test, PostReachesWindowOfAnotherProcessUntilItsOwnerDies) {
  test::TempPrefix prefix;
  ChildProcess owner = ChildProcess::Start("WindowOwner");
  auto window = static_cast<WindowHandle>(test::WaitForMarker("handle"));
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(PostWindowMessage(window, 0xC123, 145, 255));
  EXPECT_EQ(test::WaitForMarker("received"), 1u);
  owner.Kill();
  EXPECT_EQ(owner.Wait(), 128 + 9);
  EXPECT_FALSE(PostWindowMessage(window, 0xC123, 145, 1)) << "the window died with its owner";
}

ZEL_TEST_CHILD(PostToWindow) {
  auto window = static_cast<WindowHandle>(std::stoul(args.at(0)));
  int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    if (!PostWindowMessage(window, 0xC000, static_cast<uint32_t>(i), ~static_cast<uint32_t>(i)))
      return 1;
  }
  return 0;
}

TEST(WindowMessageWin32Test, MessagesFromAnotherProcessArriveInOrder) {
  test::TempPrefix prefix;
  MessageWindow window;
  ASSERT_TRUE(window.Create());
  EXPECT_FALSE(window.Create()) << "one window per object";
  constexpr int kCount = 300;
  ChildProcess poster = ChildProcess::Start(
      "PostToWindow", {std::to_string(window.Handle()), std::to_string(kCount)});
  for (int i = 0; i < kCount; ++i) {
    WindowMessage m{};
    ASSERT_TRUE(window.Read(m, 30000)) << i;
    EXPECT_EQ(m.msg, 0xC000u);
    EXPECT_EQ(m.wParam, static_cast<uint32_t>(i));
    EXPECT_EQ(m.lParam, ~static_cast<uint32_t>(i));
  }
  EXPECT_EQ(poster.Wait(), 0);
}

TEST(WindowMessageWin32Test, SentMessagesAreReadLikePostedOnes) {
  MessageWindow window;
  ASSERT_TRUE(window.Create());
  // From another thread SendMessageA waits until the window's thread has handled it: inside
  // Read, which pumps.
  std::thread sender([&window] { SendWindowMessage(window.Handle(), 0x0402, 50, 100); });
  WindowMessage m{};
  ASSERT_TRUE(window.Read(m, 30000));
  sender.join();
  EXPECT_EQ(m.msg, 0x0402u);
  EXPECT_EQ(m.wParam, 50u);
  EXPECT_EQ(m.lParam, 100u);
  // From the window's own thread it is a direct call.
  EXPECT_TRUE(SendWindowMessage(window.Handle(), 0xC001, 7, 8));
  ASSERT_TRUE(window.Read(m, 0));
  EXPECT_EQ(m.msg, 0xC001u);
  EXPECT_EQ(m.wParam, 7u);
}

TEST(WindowMessageWin32Test, NoWindowMeansFailureNotTheCallersQueue) {
  MessageWindow window;
  WindowMessage m{};
  EXPECT_FALSE(window.Read(m, 0)) << "not created";
  ASSERT_TRUE(window.Create());
  WindowHandle handle = window.Handle();
  EXPECT_FALSE(PostWindowMessage(0, 0xC000, 2, 3));
  EXPECT_FALSE(SendWindowMessage(0, 0xC000, 2, 3));
  MSG stray{};
  EXPECT_FALSE(PeekMessageA(&stray, nullptr, 0xC000, 0xC000, PM_REMOVE))
      << "a post to window 0 must not land in the thread's own queue";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(window.Read(m, 50)) << "empty";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  window.Destroy();
  EXPECT_EQ(window.Handle(), 0u);
  EXPECT_FALSE(PostWindowMessage(handle, 0xC000, 2, 3)) << "destroyed";
  EXPECT_FALSE(SendWindowMessage(handle, 0xC000, 2, 3)) << "destroyed";
}

}  // namespace
}  // namespace zel::platform
