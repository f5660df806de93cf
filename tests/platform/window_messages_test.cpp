#include "platform/window_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::WaitUntil;

// Small files in the prefix carry values between the test and its children.
void WriteValue(const std::string& name, uint32_t value) {
  std::string dir = std::getenv("ZEL_PREFIX");
  { std::ofstream(dir + "/" + name + ".tmp") << value; }
  fs::rename(dir + "/" + name + ".tmp", dir + "/" + name);
}

bool ReadValue(const std::string& dir, const std::string& name, uint32_t* value) {
  std::ifstream in(dir + "/" + name);
  return static_cast<bool>(in >> *value);
}

uint32_t WaitForValue(const std::string& dir, const std::string& name) {
  uint32_t value = 0;
  EXPECT_TRUE(WaitUntil([&] { return ReadValue(dir, name, &value); })) << name;
  return value;
}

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
  for (const Refused& r : refused) EXPECT_EQ(RegisterMessage(r.name), 0u) << r.why;
  EXPECT_EQ(RegisterMessage(std::string(256, 'x').c_str()), 0u) << "over 255 characters";
  EXPECT_NE(RegisterMessage(std::string(255, 'x').c_str()), 0u) << "255 characters fit";

  // The child finds the names this process registered, and registers one of its own.
  auto child = ChildProcess::Start("RegisterInChild", {std::to_string(b)});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(RegisterMessage("ZEL_CHILDNAME"), WaitForValue(prefix.Path(), "child-id"));
}

ZEL_TEST_CHILD(RegisterInChild) {
  uint32_t expected = static_cast<uint32_t>(std::stoul(args.at(0)));
  if (RegisterMessage("ZEL_ERROR") != expected) return 1;
  uint32_t own = RegisterMessage("ZEL_ChildName");
  if (own < 0xC000u || own == expected) return 2;
  WriteValue("child-id", own);
  return 0;
}

// Creates a window, tells its handle, expects one message, then reads until it is killed.
ZEL_TEST_CHILD(WindowOwner) {
  MessageWindow window;
  if (!window.Create()) return 1;
  WriteValue("handle", window.Handle());
  WindowMessage m{};
  if (!window.Read(m, 10000)) return 2;
  if (m.msg != 0xC123 || m.wParam != 145 || m.lParam != 255) return 3;
  WriteValue("received", 1);
  window.Read(m, 0xFFFFFFFFu);
  return 4;
}

TEST(WindowMessageTest, PostReachesWindowOfAnotherProcessUntilItsOwnerDies) {
  test::TempPrefix prefix;
  auto owner = ChildProcess::Start("WindowOwner");
  WindowHandle window = WaitForValue(prefix.Path(), "handle");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(PostWindowMessage(window, 0xC123, 145, 255));
  EXPECT_EQ(WaitForValue(prefix.Path(), "received"), 1u);

  owner.Kill();
  EXPECT_EQ(owner.Wait(), 128 + 9);
  EXPECT_FALSE(PostWindowMessage(window, 0xC123, 145, 1)) << "the window died with its owner";
}

ZEL_TEST_CHILD(PostToWindow) {
  WindowHandle window = static_cast<WindowHandle>(std::stoul(args.at(0)));
  int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    if (!SendWindowMessage(window, 0xC000, static_cast<uint32_t>(i), ~static_cast<uint32_t>(i)))
      return 1;
  }
  return 0;
}

TEST(WindowMessageTest, MessagesFromAnotherProcessArriveInOrder) {
  test::TempPrefix prefix;
  MessageWindow window;
  ASSERT_TRUE(window.Create());
  constexpr int kCount = 300;
  auto poster = ChildProcess::Start("PostToWindow",
                                    {std::to_string(window.Handle()), std::to_string(kCount)});
  for (int i = 0; i < kCount; ++i) {
    WindowMessage m{};
    ASSERT_TRUE(window.Read(m, 10000)) << i;
    EXPECT_EQ(m.msg, 0xC000u);
    EXPECT_EQ(m.wParam, static_cast<uint32_t>(i));
    EXPECT_EQ(m.lParam, ~static_cast<uint32_t>(i));
  }
  EXPECT_EQ(poster.Wait(), 0);
}

TEST(WindowMessageTest, FullQueueRefusesAndWrapsInOrder) {
  test::TempPrefix prefix;
  MessageWindow window;
  MessageWindow other;
  ASSERT_TRUE(window.Create());
  ASSERT_TRUE(other.Create());
  EXPECT_NE(window.Handle(), 0u);
  EXPECT_NE(window.Handle(), other.Handle());
  EXPECT_FALSE(window.Create()) << "one window per object";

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

  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(window.Read(m, 50)) << "empty";
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
}

TEST(WindowMessageTest, PostToMissingOrDestroyedWindowFails) {
  test::TempPrefix prefix;
  MessageWindow window;
  WindowMessage m{};
  EXPECT_FALSE(window.Read(m, 0)) << "not created";
  ASSERT_TRUE(window.Create());
  WindowHandle handle = window.Handle();
  EXPECT_TRUE(PostWindowMessage(handle, 1, 2, 3));
  EXPECT_FALSE(PostWindowMessage(0, 1, 2, 3));
  EXPECT_FALSE(PostWindowMessage(handle + 1, 1, 2, 3)) << "never created";
  window.Destroy();
  EXPECT_EQ(window.Handle(), 0u);
  EXPECT_FALSE(PostWindowMessage(handle, 1, 2, 3)) << "destroyed";
}

}  // namespace
}  // namespace zel::platform
