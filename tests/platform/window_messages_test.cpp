// Window messages on every backend: registered message ids shared by name, windows that
// receive posted and sent messages in order, also from other processes, and failures for
// windows that are not (or no longer) there.

#include "platform/window_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

// Registered ids are at least 0xC000, distinct for distinct names, and the same for names that
// differ only in case.
TEST(RegisterMessageTest, SameIdForSameNameInEveryProcess) {
  test::TempPrefix prefix;
  uint32_t a = RegisterMessage("ZEL_RxMessage");
  uint32_t b = RegisterMessage("ZEL_Error");
  EXPECT_GE(a, 0xC000u);
  EXPECT_GE(b, 0xC000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterMessage("zel_rxmessage"), a) << "names compare case-insensitively";

  struct Refused {
    const char* name;
    const char* why;
  } refused[] = {{nullptr, "null"}, {"", "empty"}};
  // A null or empty name returns 0, which is the failure value.
  for (const Refused& r : refused) EXPECT_EQ(RegisterMessage(r.name), 0u) << r.why;
  EXPECT_EQ(RegisterMessage(std::string(256, 'x').c_str()), 0u) << "over 255 characters";
  EXPECT_NE(RegisterMessage(std::string(255, 'x').c_str()), 0u) << "255 characters fit";

  // The child finds the names this process registered, and registers one of its own.
  ChildProcess child = ChildProcess::Start("RegisterInChild", {std::to_string(b)});
  // Exit 0 means the child got, for "ZEL_ERROR", the id this process registered as "ZEL_Error".
  ASSERT_EQ(child.Wait(), 0);
  // The name the child registered resolves here, in other letter case, to the id the child wrote.
  EXPECT_EQ(RegisterMessage("ZEL_CHILDNAME"), test::WaitForMarker("child-id"));
}

ZEL_TEST_CHILD(RegisterInChild) {
  uint32_t expected = static_cast<uint32_t>(std::stoul(args.at(0)));
  if (RegisterMessage("ZEL_ERROR") != expected) return 1;
  uint32_t own = RegisterMessage("ZEL_ChildName");
  // Exit 2 means the child's own id is out of range or collides with the other name's id.
  if (own < 0xC000u || own == expected) return 2;
  test::WriteMarker("child-id", own);
  return 0;
}

// Creates a window, tells its handle, expects one message, then reads until it is killed.
ZEL_TEST_CHILD(WindowOwner) {
  MessageWindow window;
  if (!window.Create()) return 1;
  test::WriteMarker("handle", window.Handle());
  WindowMessage m{};
  if (!window.Read(m, 30000)) return 2;
  // The marker is 1 only if the message id and both parameters all match; otherwise it is 2.
  test::WriteMarker("received", m.msg == 0xC123 && m.wParam == 145 && m.lParam == 255 ? 1 : 2);
  // The wait of 0xFFFFFFFF keeps the window alive until the child is killed, so exit 4 is not
  // expected.
  window.Read(m, 0xFFFFFFFFu);
  return 4;
}

TEST(WindowMessageTest, PostReachesWindowOfAnotherProcessUntilItsOwnerDies) {
  test::TempPrefix prefix;
  ChildProcess owner = ChildProcess::Start("WindowOwner");
  auto window = static_cast<WindowHandle>(test::WaitForMarker("handle"));
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(PostWindowMessage(window, 0xC123, 145, 255));
  EXPECT_EQ(test::WaitForMarker("received"), 1u);
  owner.Kill();
  EXPECT_EQ(owner.Wait(), 128 + 9);
  // The handle value still refers to the dead owner's window, so the post must fail.
  EXPECT_FALSE(PostWindowMessage(window, 0xC123, 145, 1)) << "the window died with its owner";
}

// Posts (args[2] "post") or sends ("send") args[1] messages to window args[0].
ZEL_TEST_CHILD(MessagesToWindow) {
  auto window = static_cast<WindowHandle>(std::stoul(args.at(0)));
  int count = std::stoi(args.at(1));
  // Both delivery functions share one signature, so a single pointer selects between them.
  auto deliver = args.at(2) == "send" ? &SendWindowMessage : &PostWindowMessage;
  for (int i = 0; i < count; ++i) {
    // wParam is i and lParam is ~i, so each message is unique and its position can be checked. For
    // example, i = 2 gives lParam 0xFFFFFFFD.
    if (!deliver(window, 0xC000, static_cast<uint32_t>(i), ~static_cast<uint32_t>(i))) return 1;
  }
  return 0;
}

TEST(WindowMessageTest, MessagesFromAnotherProcessArriveInOrder) {
  test::TempPrefix prefix;
  for (const char* how : {"post", "send"}) {
    SCOPED_TRACE(how);
    MessageWindow window;
    ASSERT_TRUE(window.Create());
    constexpr int kCount = 300;
    ChildProcess sender = ChildProcess::Start(
        "MessagesToWindow", {std::to_string(window.Handle()), std::to_string(kCount), how});
    for (int i = 0; i < kCount; ++i) {
      WindowMessage m{};
      ASSERT_TRUE(window.Read(m, 30000)) << i;
      EXPECT_EQ(m.msg, 0xC000u);
      EXPECT_EQ(m.wParam, static_cast<uint32_t>(i));
      EXPECT_EQ(m.lParam, ~static_cast<uint32_t>(i));
    }
    // Exit 0 means every one of the 300 deliveries reported success.
    EXPECT_EQ(sender.Wait(), 0);
  }
}

TEST(WindowMessageTest, EachWindowHasItsOwnHandleAndQueue) {
  test::TempPrefix prefix;
  MessageWindow window;
  MessageWindow other;
  ASSERT_TRUE(window.Create());
  ASSERT_TRUE(other.Create());
  EXPECT_NE(window.Handle(), 0u);
  EXPECT_NE(window.Handle(), other.Handle());
  // A second Create on the same object fails and leaves the first window in place.
  EXPECT_FALSE(window.Create()) << "one window per object";
  EXPECT_TRUE(PostWindowMessage(other.Handle(), 2, 0, 0));
  WindowMessage m{};
  // A timeout of 0 returns at once. The message posted to the other window must not appear here.
  EXPECT_FALSE(window.Read(m, 0)) << "a message for the other window";
  ASSERT_TRUE(other.Read(m, 0));
  EXPECT_EQ(m.msg, 2u);
}

TEST(WindowMessageTest, SentMessagesAreReadLikePostedOnes) {
  test::TempPrefix prefix;
  MessageWindow window;
  ASSERT_TRUE(window.Create());
  // From another thread (where Windows waits until the window's thread has handled it:
  // inside Read, which pumps).
  std::thread sender([&window] { SendWindowMessage(window.Handle(), 0x0402, 50, 100); });
  WindowMessage m{};
  ASSERT_TRUE(window.Read(m, 30000));
  // The join comes only after Read. Joining first would block, since the send waits for Read to
  // handle the message.
  sender.join();
  EXPECT_EQ(m.msg, 0x0402u);
  EXPECT_EQ(m.wParam, 50u);
  EXPECT_EQ(m.lParam, 100u);
  // From the window's own thread (a direct call on Windows).
  EXPECT_TRUE(SendWindowMessage(window.Handle(), 0xC001, 7, 8));
  ASSERT_TRUE(window.Read(m, 0));
  EXPECT_EQ(m.msg, 0xC001u);
  EXPECT_EQ(m.wParam, 7u);
}

TEST(WindowMessageTest, NoWindowMeansFailure) {
  test::TempPrefix prefix;
  MessageWindow window;
  WindowMessage m{};
  EXPECT_FALSE(window.Read(m, 0)) << "not created";
  ASSERT_TRUE(window.Create());
  WindowHandle handle = window.Handle();
  EXPECT_TRUE(PostWindowMessage(handle, 0xC000, 2, 3));
  ASSERT_TRUE(window.Read(m, 0));
  EXPECT_FALSE(PostWindowMessage(0, 0xC000, 2, 3));
  EXPECT_FALSE(SendWindowMessage(0, 0xC000, 2, 3));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(window.Read(m, 50)) << "empty";
  // A Read that finds nothing waits out its whole timeout and does not return early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  window.Destroy();
  EXPECT_EQ(window.Handle(), 0u);
  // The old handle value is kept in handle because Destroy resets Handle() to 0. Posting and
  // sending to it must both fail.
  EXPECT_FALSE(PostWindowMessage(handle, 0xC000, 2, 3)) << "destroyed";
  EXPECT_FALSE(SendWindowMessage(handle, 0xC000, 2, 3)) << "destroyed";
}

}  // namespace
}  // namespace zel::platform
