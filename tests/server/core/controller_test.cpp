// The adapter controller in this process, on a port that records every frame: what exactly
// goes to the adapter for shared datalinks, filter lists and commands while relinking, when
// kicks are armed, how address reports are taken, and how often the port is reset when
// reconfiguration keeps failing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "ipc/server_request.h"
#include "server/core/adapter_controller.h"
#include "server/core/server_connect_mgr.h"
#include "server/link/link_test_support.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using test::Bytes;

// A port that keeps the body of every frame written (escaping, checksum and end marker
// removed), answers no request, and counts requests to look for the adapter again.
class RecordingPort : public Port {
 public:
  RecordingPort(RawFrameSink& sink, const char* name) : Port(sink, name) {}
  int16_t Open() override { return PortStatus::kOpen; }
  void Close() override {}
  int32_t ReadReply(uint8_t*, uint32_t) override { return 0; }
  int32_t Write(const uint8_t* bytes, int32_t length) override {
    Bytes body;
    for (int32_t i = 0; i < length; ++i) {
      body.push_back(bytes[i]);
      if (bytes[i] == 0x10 && i + 1 < length && bytes[i + 1] == 0x10) ++i;
    }
    body.resize(body.size() - 3);  // checksum, 10 03
    std::lock_guard lock(mutex);
    bodies.push_back(body);
    return length;
  }
  void SetReplyMode(bool) override {}
  void Redetect() override { redetects.fetch_add(1); }
  void Receive(const Bytes& frame) {
    sink_.OnBytes(frame.data(), static_cast<int32_t>(frame.size()));
  }
  std::vector<Bytes> Take() {
    std::lock_guard lock(mutex);
    std::vector<Bytes> out;
    out.swap(bodies);
    return out;
  }

  std::atomic<int> redetects{0};

 private:
  std::mutex mutex;
  std::vector<Bytes> bodies;
};

class RecordingFactory : public PortFactory {
 public:
  std::unique_ptr<Port> Create(PortKind, RawFrameSink& sink, AdapterLinkState&,
                               const char* name) override {
    auto port = std::make_unique<RecordingPort>(sink, name);
    last = port.get();
    return port;
  }
  RecordingPort* last = nullptr;
};

std::atomic<int> kicks{0};
void CountKick(uint32_t, uintptr_t) { kicks.fetch_add(1); }

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    std::strcpy(connMgr.Block()->portName, "COM1");
    controller = std::make_unique<AdapterController>(connMgr, &CountKick, 0, linkState, &factory);
    kicks.store(0);
  }
  RecordingPort& Port() { return *factory.last; }
  // A connected client as the library leaves its slot.
  ClientSlot& Client(uint8_t i, int32_t kind) {
    ClientSlot& slot = *connMgr.Slot(i);
    std::memset(&slot, 0, sizeof slot);
    slot.clientIndex = i;
    slot.protocolKind = kind;
    slot.receiveEnabled = 1;
    slot.discardAll = 1;
    return slot;
  }
  void SetFilters(ClientSlot& slot, const Bytes& entries, uint16_t count) {
    std::memcpy(slot.filterTable, entries.data(), entries.size());
    slot.filterCount = count;
    slot.discardAll = 0;
  }
  bool KicksReach(int n) {
    return test::WaitUntil([&] { return kicks.load() >= n; });
  }

  test::TempPrefix prefix;
  ServerConnectMgr connMgr;
  AdapterLinkState linkState;
  RecordingFactory factory;
  std::unique_ptr<AdapterController> controller;
};

TEST_F(ControllerTest, DatalinksOpenForTheFirstClientAndCloseForTheLast) {
  Client(0, 2);
  ASSERT_TRUE(controller->OpenDatalink(2, 0, nullptr, 0));
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>{{0x08, 0x71, 0x00, 0x00}}));
  EXPECT_EQ(controller->KickDelay(), 4u);
  EXPECT_EQ(controller->GetLinkState(), LinkState::kUp);

  // The second J1708 client shares the link: nothing sent, a kick at once, kicks after
  // adapter frames come faster again.
  Client(1, 2);
  ASSERT_TRUE(controller->OpenDatalink(2, 1, nullptr, 0));
  EXPECT_TRUE(Port().Take().empty());
  EXPECT_EQ(controller->KickDelay(), 1u);
  EXPECT_TRUE(KicksReach(1));

  controller->CloseDatalink(2, 0);
  EXPECT_TRUE(Port().Take().empty());
  EXPECT_TRUE(KicksReach(2));
  connMgr.Slot(0)->protocolKind = 0;
  connMgr.Slot(0)->clientIndex = kFreeClientIndex;
  controller->CloseDatalink(2, 1);
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>{{0x08, 0x70, 0x00, 0x00}}));
}

TEST_F(ControllerTest, CanOpensTwiceAndTransmitsByIdentifierForm) {
  Client(2, 5);
  const uint8_t timing[2] = {0x00, 0x2F};
  ASSERT_TRUE(controller->OpenDatalink(5, 2, timing, 2));
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>{{0x08, 0x33, 0x00, 0x2F}}));
  // The second open waits in the command queue as internal command 515 of the client.
  ServerRequest queued;
  ASSERT_EQ(connMgr.PollRequest(queued.Buffer(), kPollCommandQueue), 14u);
  EXPECT_EQ(queued.Code(), 104);
  EXPECT_EQ(queued.ClientIndex(), 2);
  EXPECT_EQ(queued.WaitFlag(), 0);
  EXPECT_EQ(queued.Parameter(), 515u);
  ASSERT_TRUE(controller->Command(5, 515, queued.Payload(), 2, 2));
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>{{0x08, 0x23, 0x00, 0x2F}}));

  const uint8_t extended[] = {1, 0x12, 0x34, 0x56, 0x78, 0xAA};
  const uint8_t standard[] = {0, 0x01, 0x23, 0xBB};
  EXPECT_TRUE(controller->Transmit(5, 2, extended, sizeof extended));
  EXPECT_TRUE(controller->Transmit(5, 2, standard, sizeof standard));
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>{{0x60, 0x05, 0x00, 0x78, 0x56, 0x34, 0x12, 0xAA},
                                               {0x61, 0x03, 0x00, 0x23, 0x01, 0xBB}}));
  // A close sends the close for the 29-bit form only.
  controller->CloseDatalink(5, 2);
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>{{0x08, 0x03, 0x00, 0x00}}));
}

TEST_F(ControllerTest, FilterEntriesReachTheAdapterOnlyWhenNoOtherClientHasThem) {
  const Bytes e1 = {1, 0x04, 0xF0, 0, 0, 0, 0};
  const Bytes e2 = {1, 0xF1, 0xFE, 0, 0, 0, 0};
  const Bytes e3 = {1, 0xCA, 0xFE, 0, 0, 0, 0};
  Bytes list = e1;
  list.insert(list.end(), e2.begin(), e2.end());
  list.insert(list.end(), e3.begin(), e3.end());

  // The only J1939 client: its whole list goes once per new entry, and no kick.
  connMgr.Block()->j1939Clients = 1;
  SetFilters(Client(0, 3), list, 3);
  ASSERT_TRUE(controller->SyncFilters(3, 4, list.data(), 21, 0));
  Bytes whole = {0x2E, 21, 0x02};
  whole.insert(whole.end(), list.begin(), list.end());
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>(3, whole)));
  EXPECT_EQ(kicks.load(), 0);

  // A second client with the same entries: nothing to send, a kick instead.
  connMgr.Block()->j1939Clients = 2;
  SetFilters(Client(1, 3), list, 3);
  EXPECT_FALSE(controller->SyncFilters(3, 4, list.data(), 21, 1));
  EXPECT_TRUE(Port().Take().empty());
  EXPECT_TRUE(KicksReach(1));

  // With one entry new among them only that one goes, added (4) or set (201).
  const Bytes e4 = {1, 0xEE, 0xFE, 0, 0, 0, 0};
  Bytes withNew = e1;
  withNew.insert(withNew.end(), e4.begin(), e4.end());
  ASSERT_TRUE(controller->SyncFilters(3, 4, withNew.data(), 14, 1));
  ASSERT_TRUE(controller->SyncFilters(3, 201, withNew.data(), 14, 1));
  Bytes added = {0x2E, 7, 0x02};
  added.insert(added.end(), e4.begin(), e4.end());
  Bytes set = {0x2E, 7, 0x03};
  set.insert(set.end(), e4.begin(), e4.end());
  EXPECT_EQ(Port().Take(), (std::vector<Bytes>{added, set}));

  // Discard-all while another client of the protocol counts: held back, kicked.
  const int before = kicks.load();
  EXPECT_FALSE(controller->SyncFilters(3, 17, nullptr, 0, 1));
  EXPECT_TRUE(Port().Take().empty());
  EXPECT_TRUE(KicksReach(before + 1));
}

TEST_F(ControllerTest, CommandsSendNothingWhileRelinking) {
  Client(0, 3);
  controller->SetLinkState(LinkState::kRelinking);
  const Bytes entry = {1, 0x04, 0xF0, 0, 0, 0, 0};
  EXPECT_TRUE(controller->Command(3, 4, entry.data(), 7, 0));
  EXPECT_TRUE(controller->Command(3, 209, nullptr, 0, 0));
  EXPECT_TRUE(Port().Take().empty());
  // Unknown numbers and information commands for a kind without one send nothing either.
  controller->SetLinkState(LinkState::kUp);
  EXPECT_FALSE(controller->Command(3, 999, nullptr, 0, 0));
  EXPECT_FALSE(controller->Command(1, 207, nullptr, 0, 0));
  EXPECT_TRUE(Port().Take().empty());
}

TEST_F(ControllerTest, AddressReportMarksTheAddressLostOrWakesTheWaiter) {
  ClientSlot& slot = Client(0, 3);
  slot.j1939Address = 0x25;
  connMgr.SetupClient(0, 16 * 8000);
  platform::Event commandOk = platform::Event::CreateNamed("ZEL_CommandOkEvent00");
  // A pending send that the report takes away with it.
  ServerRequest send;
  const uint8_t message[] = {1, 2, 3, 4, 5, 6, 7};
  send.Build(request::kSend, 0, 0, 0, message, sizeof message);
  ASSERT_TRUE(connMgr.pendingRing.Put(send.Data()));

  uint8_t waiterReport[] = {0x25};
  // The client waits for the report its set-address command asks for.
  const uint8_t address[] = {0x25};
  ASSERT_TRUE(controller->Command(3, 304, address, 1, 0));
  slot.replyWaiter = 1;
  controller->OnFrame(3, 0x2C, waiterReport, 1, false);
  EXPECT_EQ(commandOk.Wait(5000), platform::WaitResult::kSignalled);
  EXPECT_EQ(slot.addressLost, 0);
  EXPECT_FALSE(connMgr.pendingRing.IsEmpty());

  slot.replyWaiter = 0;
  uint8_t lostReport[] = {0x25};
  controller->OnFrame(3, 0x2C, lostReport, 1, false);
  EXPECT_EQ(slot.addressLost, 1);
  EXPECT_TRUE(connMgr.pendingRing.IsEmpty());
  connMgr.TeardownClient(0);
}

TEST_F(ControllerTest, FailedReconfigurationResetsThePortEverySecondTime) {
  Client(0, 3);
  connMgr.Block()->j1939Clients = 1;
  controller->SetLinkState(LinkState::kDown);
  const Bytes present = {0x0B, 0x02, 0xF3, 0x10, 0x03};
  // Each presence report starts one attempt; this adapter answers nothing, so each fails.
  auto attempt = [&] {
    Port().Receive(present);
    EXPECT_EQ(controller->GetLinkState(), LinkState::kRelinking);
    return test::WaitUntil([&] { return controller->GetLinkState() == LinkState::kDown; });
  };
  ASSERT_TRUE(attempt());
  ASSERT_TRUE(test::WaitUntil([&] { return Port().redetects.load() == 1; }));
  ASSERT_TRUE(attempt());
  // The third attempt starts only once the second one has finished with the port.
  ASSERT_TRUE(attempt());
  EXPECT_EQ(Port().redetects.load(), 1);
  EXPECT_TRUE(test::WaitUntil([&] { return Port().redetects.load() == 2; }));
}

TEST_F(ControllerTest, LinkReportsThatChangeNothing) {
  Client(0, 3);
  ASSERT_TRUE(controller->OpenDatalink(3, 0, nullptr, 0));
  Port().Take();
  uint8_t present[] = {2};
  controller->OnFrame(1, 0x0B, present, 1, false);
  EXPECT_EQ(controller->GetLinkState(), LinkState::kUp);
  // A confirmation without a pending send: nothing is routed or told.
  uint8_t confirmation[] = {0x15, 0x20, 0x00};
  controller->OnFrame(1, 0x15, confirmation, 3, false);
  EXPECT_TRUE(Port().Take().empty());
}

TEST_F(ControllerTest, AReplyWakesOnlyTheClientsWhoseCommandAskedForIt) {
  ClientSlot& status = Client(0, 3);
  ClientSlot& bus = Client(1, 3);
  connMgr.SetupClient(0, 16 * 8000);
  connMgr.SetupClient(1, 16 * 8000);
  platform::Event statusOk = platform::Event::CreateNamed("ZEL_CommandOkEvent00");
  platform::Event busOk = platform::Event::CreateNamed("ZEL_CommandOkEvent01");
  ASSERT_TRUE(controller->Command(3, 209, nullptr, 0, 0));  // adapter status
  ASSERT_TRUE(controller->Command(3, 210, nullptr, 0, 1));  // bus status
  status.replyWaiter = 1;
  bus.replyWaiter = 1;

  // The bus status comes first: the client waiting for the adapter status must not read
  // its area yet.
  uint8_t busReply[] = {0x50};
  controller->OnFrame(1, 0x12, busReply, 1, false);
  EXPECT_EQ(busOk.Wait(5000), platform::WaitResult::kSignalled);
  EXPECT_EQ(statusOk.Wait(200), platform::WaitResult::kTimedOut);
  uint8_t statusReply[] = {0x40, 1, 2, 2, 4, 1, 0};
  controller->OnFrame(1, 0x03, statusReply, sizeof statusReply, false);
  EXPECT_EQ(statusOk.Wait(5000), platform::WaitResult::kSignalled);
  EXPECT_EQ(connMgr.Block()->adapterStatus[3], 2);
  // Each is woken once: a second reply of the same kind wakes nobody.
  controller->OnFrame(1, 0x03, statusReply, sizeof statusReply, false);
  EXPECT_EQ(statusOk.Wait(200), platform::WaitResult::kTimedOut);
  connMgr.TeardownClient(0);
  connMgr.TeardownClient(1);
}

}  // namespace
}  // namespace zel
