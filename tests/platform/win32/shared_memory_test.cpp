// The Windows backend's named shared memory: file mappings on the paging file.

#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/win32/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

// Each case pairs a name and a size with whether CreateOrOpen must succeed. A refused case must
// also leave Data() null, so a failed object never hands out a pointer. At the length limit, 255
// characters is accepted and 256 is refused.
TEST(SharedMemoryWin32Test, RefusesBadSizeAndNames) {
  struct Case {
    const char* what;
    std::string name;
    uint32_t size;
    bool opens;
  };
  const Case cases[] = {
      {"size 0", "ZelZero", 0, false},
      {"empty name", "", 64, false},
      {"slash", "a/b", 64, false},
      {"backslash selects a kernel namespace", "Local\\ZelShm", 64, false},
      {"leading dot", ".lock", 64, false},
      {"256 characters", std::string(256, 'n'), 64, false},
      {"255 characters", std::string(255, 'n'), 64, true},
  };
  for (const Case& c : cases) {
    SharedMemory m = SharedMemory::CreateOrOpen(c.name.c_str(), c.size);
    EXPECT_EQ(m.IsOpen(), c.opens) << c.what;
    EXPECT_EQ(m.Data() != nullptr, c.opens) << c.what;
  }
  // A null name gives a closed object or false from all three entry points; none of them returns
  // an open object.
  EXPECT_FALSE(SharedMemory::CreateOrOpen(nullptr, 64).IsOpen());
  EXPECT_FALSE(SharedMemory::OpenExisting(nullptr).IsOpen());
  EXPECT_FALSE(SharedMemory::Exists(nullptr));
}

TEST(SharedMemoryWin32Test, LaterOpenersGetTheCreatorsExactSizeAndContents) {
  // Sizes that are not whole pages: the queues and the connection block have such sizes, and
  // an opener that saw whole pages would size its ring wrongly.
  for (uint32_t size : {40680u, 262668u, 4096u}) {
    // The sizes run from the largest to a whole page, and each iteration's objects are destroyed
    // at its end. So every size starts a new object, and AlreadyExisted must be false for it.
    SharedMemory first = SharedMemory::CreateOrOpen("ZelSized", size);
    ASSERT_TRUE(first.IsOpen()) << size;
    EXPECT_FALSE(first.AlreadyExisted());
    EXPECT_EQ(first.Size(), size);
    auto* bytes = static_cast<unsigned char*>(first.Data());
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << "not zero-filled at " << i;
    // The marker goes into the last six bytes, which only an opener that maps the creator's full
    // size can read. For example, size 40680 puts "abcdef" at offsets 40674 to 40679.
    std::memcpy(bytes + size - 6, "abcdef", 6);
    // The sizes asked for are smaller, equal and double. Once the object exists, the requested
    // size is ignored and every opener gets the creator's size.
    for (uint32_t asked : {16u, size, size * 2}) {
      SharedMemory later = SharedMemory::CreateOrOpen("ZelSized", asked);
      ASSERT_TRUE(later.IsOpen());
      EXPECT_TRUE(later.AlreadyExisted());
      EXPECT_EQ(later.Size(), size) << "asked " << asked;
      EXPECT_EQ(std::memcmp(static_cast<char*>(later.Data()) + size - 6, "abcdef", 6), 0);
    }
    SharedMemory existing = SharedMemory::OpenExisting("ZelSized");
    ASSERT_TRUE(existing.IsOpen());
    EXPECT_TRUE(existing.AlreadyExisted());
    EXPECT_EQ(existing.Size(), size);
  }
  // All handles to the name went out of scope with the loop's last iteration, so the name must no
  // longer resolve.
  EXPECT_FALSE(SharedMemory::Exists("ZelSized")) << "every handle was closed";
}

TEST(SharedMemoryWin32Test, NamesAreOneNamespaceAcrossKinds) {
  Event e = Event::CreateNamed("ZelSharedName");
  ASSERT_TRUE(e.IsOpen());
  // An event already owns the name. Creating shared memory under it fails, and Exists reports
  // false, because it only finds shared memory.
  EXPECT_FALSE(SharedMemory::CreateOrOpen("ZelSharedName", 64).IsOpen());
  EXPECT_FALSE(SharedMemory::Exists("ZelSharedName"));
}

// Creates or opens "ZelHeld", fills it with args[0] as a byte, tells so and waits to be killed.
ZEL_TEST_CHILD(HoldMapping) {
  SharedMemory m = SharedMemory::CreateOrOpen("ZelHeld", 1000);
  if (!m.IsOpen()) return 1;
  // The fill byte comes from args[0]. Since both children open one object, the later fill
  // overwrites the earlier one.
  std::memset(m.Data(), std::stoi(args.at(0)), m.Size());
  test::WriteMarker("held-" + args.at(0));
  // No one sets this local event, so the child blocks until it is killed; exit 2 would mean the
  // wait returned.
  Event::CreateLocal().Wait(kInfinite);
  return 2;
}

TEST(SharedMemoryWin32Test, ObjectLivesWhileAnyProcessHoldsItAndDiesWithTheLast) {
  test::TempPrefix prefix;
  ChildProcess a = ChildProcess::Start("HoldMapping", {"7"});
  ASSERT_EQ(test::WaitForMarker("held-7"), 1u);
  ChildProcess b = ChildProcess::Start("HoldMapping", {"9"});
  ASSERT_EQ(test::WaitForMarker("held-9"), 1u);
  {
    SharedMemory seen = SharedMemory::OpenExisting("ZelHeld");
    ASSERT_TRUE(seen.IsOpen());
    EXPECT_EQ(seen.Size(), 1000u);
    // Byte 999 is 9 and not 7, which proves that child b opened the object child a created.
    EXPECT_EQ(static_cast<unsigned char*>(seen.Data())[999], 9) << "one object for both";
  }
  a.Kill();
  // A killed child is expected to report 128 + 9.
  EXPECT_EQ(a.Wait(), 128 + 9);
  EXPECT_TRUE(SharedMemory::Exists("ZelHeld")) << "the second holder keeps it";
  b.Kill();
  EXPECT_EQ(b.Wait(), 128 + 9);
  // This is polled rather than checked once, so the check does not depend on when the dead
  // holder's handle is released.
  EXPECT_TRUE(test::WaitUntil([] { return !SharedMemory::Exists("ZelHeld"); }));
  // A new creation under the old name must give a new 512-byte zero-filled object, not the old
  // 1000-byte one.
  SharedMemory fresh = SharedMemory::CreateOrOpen("ZelHeld", 512);
  ASSERT_TRUE(fresh.IsOpen());
  EXPECT_FALSE(fresh.AlreadyExisted());
  EXPECT_EQ(fresh.Size(), 512u);
  EXPECT_EQ(static_cast<unsigned char*>(fresh.Data())[0], 0) << "stale contents";
}

// --- many processes at once -------------------------------------------------------------

struct RaceBlock {
  // The initialiser stores this last, after its sleep. An opener that reads it too early sees 0.
  uint32_t magic;
  // This counts runs of the initialiser; the test requires exactly 1.
  uint32_t initCount;
  // This counts children that found the block initialised. The parent waits for it to reach
  // kChildren.
  uint32_t opened;
};
constexpr uint32_t kRaceMagic = 0x5A454C31;

void InitRaceBlock(void* data, uint32_t, void*) {
  auto* block = static_cast<RaceBlock*>(data);
  // The increment is atomic, so two initialiser runs would both be counted and not lost to a race.
  std::atomic_ref<uint32_t>(block->initCount).fetch_add(1);
  // Slow on purpose: an opener that did not wait for the creator would see magic 0.
  SleepMs(20);
  block->magic = kRaceMagic;
}

// Waits for "go", creates or opens the block, checks it is initialised, stays until "done".
// Exit: 10 created it, 11 opened it, 1 closed, 2 seen uninitialised, 3 no signal in time.
ZEL_TEST_CHILD(CreateOrOpenRace) {
  Event go = Event::CreateNamed("ZelRaceGo", true, false);
  // The ready marker is written only after this child holds the go event. A Set by the parent
  // therefore releases every child that reported ready.
  test::WriteMarker("ready-" + args.at(0));
  if (go.Wait(60000) != WaitResult::Signalled) return 3;
  SharedMemory m = SharedMemory::CreateOrOpen("ZelRaceBlock", 4096, &InitRaceBlock, nullptr);
  if (!m.IsOpen() || m.Size() != 4096) return 1;
  auto* block = static_cast<RaceBlock*>(m.Data());
  // Exit 2 covers both a missing magic and a block that no initialiser ran on.
  if (block->magic != kRaceMagic || block->initCount == 0) return 2;
  std::atomic_ref<uint32_t>(block->opened).fetch_add(1);
  // Every child keeps its mapping until "done". The object then cannot vanish and be created again
  // during the race, which would produce a second creator.
  if (Event::CreateNamed("ZelRaceDone", true, false).Wait(60000) != WaitResult::Signalled) return 3;
  return m.AlreadyExisted() ? 11 : 10;
}

TEST(SharedMemoryWin32MultiProcTest, ProcessesRacingToCreateInitialiseOnce) {
  test::TempPrefix prefix;
  constexpr int kChildren = 12;
  Event go = Event::CreateNamed("ZelRaceGo", true, false);
  Event done = Event::CreateNamed("ZelRaceDone", true, false);
  std::vector<ChildProcess> children;
  for (int i = 0; i < kChildren; ++i)
    children.push_back(ChildProcess::Start("CreateOrOpenRace", {std::to_string(i)}));
  // All ready markers are awaited before go is set, so the 12 children start their CreateOrOpen
  // calls together.
  for (int i = 0; i < kChildren; ++i)
    ASSERT_EQ(test::WaitForMarker("ready-" + std::to_string(i)), 1u);
  go.Set();
  ASSERT_TRUE(test::WaitUntil(
      [] {
        SharedMemory m = SharedMemory::OpenExisting("ZelRaceBlock");
        // The poll may run before any child has created the block, hence the IsOpen check before
        // reading the counter.
        return m.IsOpen() && static_cast<RaceBlock*>(m.Data())->opened == kChildren;
      },
      std::chrono::seconds(60)));
  {
    SharedMemory m = SharedMemory::OpenExisting("ZelRaceBlock");
    ASSERT_TRUE(m.IsOpen());
    EXPECT_EQ(static_cast<RaceBlock*>(m.Data())->initCount, 1u);
  }
  done.Set();
  int created = 0, opened = 0;
  for (auto& c : children) {
    int code = c.Wait(std::chrono::seconds(60));
    created += code == 10;
    opened += code == 11;
    EXPECT_TRUE(code == 10 || code == 11) << "child exit " << code;
  }
  // Exactly one exit code of 10 and eleven of 11 show that one process created the object and the
  // rest opened it.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, kChildren - 1);
}

}  // namespace
}  // namespace zel::platform
