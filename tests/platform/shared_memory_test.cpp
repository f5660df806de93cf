// Named shared memory on every backend: names and sizes, the creator's size for every later
// opener, lifetime while any process holds the object, and many processes creating one object.

#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

// Names are refused when empty, when they contain '/', when they are "..", or when they start with
// '.'. 255 characters is the longest name accepted, and size 0 is refused.
TEST(SharedMemoryTest, RefusesBadSizeAndNames) {
  test::TempPrefix prefix;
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
      {"parent", "..", 64, false},
      {"leading dot", ".lock", 64, false},
      {"256 characters", std::string(256, 'n'), 64, false},
      {"255 characters", std::string(255, 'n'), 64, true},
      {"ordinary", "ConnectMgrMem", 40680, true},
  };
  for (const Case& c : cases) {
    SharedMemory m = SharedMemory::CreateOrOpen(c.name.c_str(), c.size);
    EXPECT_EQ(m.IsOpen(), c.opens) << c.what;
    // A refused object must also report a null Data(), not only IsOpen() == false.
    EXPECT_EQ(m.Data() != nullptr, c.opens) << c.what;
  }
  EXPECT_FALSE(SharedMemory::CreateOrOpen(nullptr, 64).IsOpen());
  EXPECT_FALSE(SharedMemory::OpenExisting(nullptr).IsOpen());
  EXPECT_FALSE(SharedMemory::Exists(nullptr));
}

TEST(SharedMemoryTest, LaterOpenersGetTheCreatorsExactSizeAndContents) {
  test::TempPrefix prefix;
  // Sizes that are not whole pages: the queues and the connection block have such sizes, and
  // an opener that saw whole pages would size its ring wrongly.
  for (uint32_t size : {40680u, 262668u, 4096u}) {
    // Every handle from the previous pass is closed at the end of the loop body, so each size
    // creates a fresh object and AlreadyExisted() is false.
    SharedMemory first = SharedMemory::CreateOrOpen("CmdBufferZEL", size);
    ASSERT_TRUE(first.IsOpen()) << size;
    EXPECT_FALSE(first.AlreadyExisted());
    EXPECT_EQ(first.Size(), size);
    auto* bytes = static_cast<unsigned char*>(first.Data());
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << "not zero-filled at " << i;
    // This marks the last 6 bytes; for size 40680 those are bytes 40674 to 40679. An opener that
    // mapped fewer bytes than were created would fail the memcmp below.
    std::memcpy(bytes + size - 6, "abcdef", 6);
    // The requested size is ignored once the object exists: asking for 16, the same size or double
    // always gives the creator's size.
    for (uint32_t asked : {16u, size, size * 2}) {
      SharedMemory later = SharedMemory::CreateOrOpen("CmdBufferZEL", asked);
      ASSERT_TRUE(later.IsOpen());
      EXPECT_TRUE(later.AlreadyExisted());
      EXPECT_EQ(later.Size(), size) << "asked " << asked;
      EXPECT_EQ(std::memcmp(static_cast<char*>(later.Data()) + size - 6, "abcdef", 6), 0);
    }
    SharedMemory existing = SharedMemory::OpenExisting("CmdBufferZEL");
    ASSERT_TRUE(existing.IsOpen());
    EXPECT_TRUE(existing.AlreadyExisted());
    EXPECT_EQ(existing.Size(), size);
  }
  EXPECT_FALSE(SharedMemory::Exists("CmdBufferZEL")) << "every handle was closed";
}

TEST(SharedMemoryTest, LastCloseRemovesTheObject) {
  test::TempPrefix prefix;
  EXPECT_FALSE(SharedMemory::Exists("ZEL_OutBuf"));
  EXPECT_FALSE(SharedMemory::OpenExisting("ZEL_OutBuf").IsOpen());
  {
    SharedMemory a = SharedMemory::CreateOrOpen("ZEL_OutBuf", 262668);
    SharedMemory b = SharedMemory::OpenExisting("ZEL_OutBuf");
    ASSERT_TRUE(a.IsOpen() && b.IsOpen());
    // Written through a and read later through moved, so the test sees a single object behind both
    // handles.
    static_cast<char*>(a.Data())[7] = 42;
    EXPECT_TRUE(SharedMemory::Exists("ZEL_OutBuf"));
    a.Close();
    EXPECT_TRUE(SharedMemory::Exists("ZEL_OutBuf")) << "b still holds it";
    // b is left closed, so the last hold ends only when moved goes out of scope at the end of the
    // block.
    SharedMemory moved = std::move(b);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_EQ(static_cast<char*>(moved.Data())[7], 42);
  }
  EXPECT_FALSE(SharedMemory::Exists("ZEL_OutBuf"));
  // Once the last handle has closed, the name yields a new zero-filled 64-byte object, not the old
  // 262668 bytes.
  SharedMemory again = SharedMemory::CreateOrOpen("ZEL_OutBuf", 64);
  ASSERT_TRUE(again.IsOpen());
  EXPECT_FALSE(again.AlreadyExisted());
  EXPECT_EQ(again.Size(), 64u);
  EXPECT_EQ(static_cast<char*>(again.Data())[7], 0);
}

TEST(SharedMemoryTest, NamesAreOneNamespaceAcrossKinds) {
  test::TempPrefix prefix;
  // Event and shared memory names share one namespace: an existing event blocks a mapping with the
  // same name.
  Event e = Event::CreateNamed("ZelSharedName");
  ASSERT_TRUE(e.IsOpen());
  EXPECT_FALSE(SharedMemory::CreateOrOpen("ZelSharedName", 64).IsOpen());
  EXPECT_FALSE(SharedMemory::Exists("ZelSharedName"));
}

// --- across processes -------------------------------------------------------------------

// Creates or opens "ZelHeld", fills it with args[0] as a byte, tells so and waits to be killed.
ZEL_TEST_CHILD(HoldMapping) {
  SharedMemory m = SharedMemory::CreateOrOpen("ZelHeld", 1000);
  if (!m.IsOpen()) return 1;
  // Holders start in the order 7, 8, 9, and each waits for the previous marker, so the final fill
  // is 9. Byte 999 reading 9 from the parent shows that all of them share one object.
  std::memset(m.Data(), std::stoi(args.at(0)), m.Size());
  test::WriteMarker("held-" + args.at(0));
  // Nothing sets this local event, so the child stays until it is killed; 2 is returned only if
  // the wait ever ends.
  Event::CreateLocal().Wait(kInfinite);
  return 2;
}

TEST(SharedMemoryMultiProcTest, ObjectLivesWhileAnyProcessHoldsItAndDiesWithTheLast) {
  test::TempPrefix prefix;
  std::vector<ChildProcess> holders;
  for (int fill : {7, 8, 9}) {
    holders.push_back(ChildProcess::Start("HoldMapping", {std::to_string(fill)}));
    ASSERT_EQ(test::WaitForMarker("held-" + std::to_string(fill)), 1u);
  }
  {
    SharedMemory seen = SharedMemory::OpenExisting("ZelHeld");
    ASSERT_TRUE(seen.IsOpen());
    EXPECT_EQ(seen.Size(), 1000u);
    EXPECT_EQ(static_cast<unsigned char*>(seen.Data())[999], 9) << "one object for all";
  }
  for (size_t i = 0; i < holders.size(); ++i) {
    EXPECT_TRUE(SharedMemory::Exists("ZelHeld")) << "a holder is left";
    holders[i].Kill();
    // Exit 128 + 9 means SIGKILL: the holder never closed its handle, so its hold must end with
    // the process itself.
    EXPECT_EQ(holders[i].Wait(), 128 + 9);
  }
  // Polled, because the release after a kill need not be immediate.
  EXPECT_TRUE(test::WaitUntil([] { return !SharedMemory::Exists("ZelHeld"); }));
  EXPECT_FALSE(SharedMemory::OpenExisting("ZelHeld").IsOpen());
  SharedMemory fresh = SharedMemory::CreateOrOpen("ZelHeld", 512);
  ASSERT_TRUE(fresh.IsOpen());
  EXPECT_FALSE(fresh.AlreadyExisted());
  EXPECT_EQ(fresh.Size(), 512u);
  auto* bytes = static_cast<unsigned char*>(fresh.Data());
  for (uint32_t i = 0; i < fresh.Size(); ++i) ASSERT_EQ(bytes[i], 0) << "stale contents at " << i;
}

// magic is written last by the initializer, initCount counts how many times the initializer ran,
// and opened counts children that found the block initialised.
struct RaceBlock {
  uint32_t magic;
  uint32_t initCount;
  uint32_t opened;
};
// Any nonzero value works here, since it only has to differ from freshly zeroed memory.
constexpr uint32_t kRaceMagic = 0x5A454C31;

void InitRaceBlock(void* data, uint32_t, void*) {
  auto* block = static_cast<RaceBlock*>(data);
  // atomic_ref keeps concurrent increments from being lost if more than one process runs the
  // initializer, so a count above 1 is reported faithfully.
  std::atomic_ref<uint32_t>(block->initCount).fetch_add(1);
  // Slow on purpose: an opener that did not wait for the creator would see magic 0.
  SleepMs(20);
  block->magic = kRaceMagic;
}

// Waits for "go", creates or opens the block, checks it is initialised, stays until "done".
// Exit: 10 created it, 11 opened it, 1 closed, 2 seen uninitialised, 3 no signal in time.
ZEL_TEST_CHILD(CreateOrOpenRace) {
  // Named, so the parent and every child share the same two events; a single Set must release
  // every waiter.
  Event go = Event::CreateNamed("ZelRaceGo", true, false);
  Event done = Event::CreateNamed("ZelRaceDone", true, false);
  test::WriteMarker("ready-" + args.at(0));
  // Each wait is capped at 60 s, so a missing signal ends the child with exit 3 instead of hanging
  // it.
  if (go.Wait(60000) != WaitResult::kSignalled) return 3;
  SharedMemory m = SharedMemory::CreateOrOpen("ZelRaceBlock", 4096, &InitRaceBlock, nullptr);
  if (!m.IsOpen() || m.Size() != 4096) return 1;
  auto* block = static_cast<RaceBlock*>(m.Data());
  if (block->magic != kRaceMagic || block->initCount == 0) return 2;
  std::atomic_ref<uint32_t>(block->opened).fetch_add(1);
  if (done.Wait(60000) != WaitResult::kSignalled) return 3;
  return m.AlreadyExisted() ? 11 : 10;
}

TEST(SharedMemoryMultiProcTest, ProcessesRacingToCreateInitialiseOnce) {
  test::TempPrefix prefix;
  const int children = test::kRacingProcesses;
  Event go = Event::CreateNamed("ZelRaceGo", true, false);
  Event done = Event::CreateNamed("ZelRaceDone", true, false);
  std::vector<ChildProcess> racers;
  for (int i = 0; i < children; ++i)
    racers.push_back(ChildProcess::Start("CreateOrOpenRace", {std::to_string(i)}));
  // Every child is ready before "go", so all of them call CreateOrOpen at nearly the same moment.
  for (int i = 0; i < children; ++i)
    ASSERT_EQ(test::WaitForMarker("ready-" + std::to_string(i)), 1u);
  go.Set();
  // Every child holds its handle until "done", so the object lives through the whole race.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        // Each probe briefly adds a hold of its own. opened reaching the number of children means
        // every child passed its checks.
        SharedMemory m = SharedMemory::OpenExisting("ZelRaceBlock");
        return m.IsOpen() &&
               static_cast<RaceBlock*>(m.Data())->opened == static_cast<uint32_t>(children);
      },
      std::chrono::seconds(60)));
  {
    SharedMemory m = SharedMemory::OpenExisting("ZelRaceBlock");
    ASSERT_TRUE(m.IsOpen());
    // The initializer ran exactly once across all the racing processes.
    EXPECT_EQ(static_cast<RaceBlock*>(m.Data())->initCount, 1u);
  }
  done.Set();
  int created = 0, opened = 0;
  for (auto& c : racers) {
    int code = c.Wait(std::chrono::seconds(60));
    created += code == 10;
    opened += code == 11;
    EXPECT_TRUE(code == 10 || code == 11) << "child exit " << code;
  }
  // Exactly one racer created the object. With 8 racers, for example, that is one exit 10 and
  // seven exit 11.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, children - 1);
}

}  // namespace
}  // namespace zel::platform
