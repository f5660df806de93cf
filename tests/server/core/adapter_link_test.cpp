// The adapter as the clients live with it: datalinks shared among the clients of a
// protocol, connects refused while the link is down, the adapter lost and found under
// traffic (every client told, blocked reads released, protocols reopened and filters
// replayed), reconfiguration that keeps failing, firmware download with its pacing, and a
// refused J1939 address claim.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "ipc/stats_queues.h"
#include "platform/serial_line.h"
#include "platform/shared_memory.h"
#include "server/core/sim_server.h"
#include "server/core/test_client.h"
#include "server/link/record_types.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using sim::BusMessage;

constexpr uint16_t kNotConnected = 142;

// Host frames the adapter took since `from` that begin with `prefix`.
std::vector<Bytes> FramesSince(sim::SimAdapter& sim, size_t from, const Bytes& prefix) {
  std::vector<Bytes> out;
  const auto frames = sim.HostFrames();
  for (size_t i = from; i < frames.size(); ++i) {
    if (frames[i].size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), frames[i].begin())) {
      out.push_back(frames[i]);
    }
  }
  return out;
}

size_t Count(sim::SimAdapter& sim, const Bytes& prefix) {
  return FramesSince(sim, 0, prefix).size();
}

class AdapterLinkTest : public ::testing::Test {
 protected:
  TestClient& Attach() {
    clients.push_back(std::make_unique<TestClient>());
    return *clients.back();
  }
  TestClient& Connect(int32_t kind, std::vector<uint8_t> parameters = {}) {
    TestClient& client = Attach();
    ConnectOptions options;
    options.kind = kind;
    options.parameters = std::move(parameters);
    EXPECT_EQ(client.Connect(options), 0);
    return client;
  }
  void DisconnectAll() {
    for (auto& c : clients) c->Disconnect();
    EXPECT_EQ(server.WaitExit(), 0);
  }
  static bool AllLinks(const std::vector<TestClient*>& clients, int16_t state) {
    return std::all_of(clients.begin(), clients.end(),
                       [&](TestClient* c) { return c->LinkState() == state; });
  }

  SimServer server;
  sim::SimAdapter& sim = server.Sim();
  std::vector<std::unique_ptr<TestClient>> clients;
};

TEST_F(AdapterLinkTest, DatalinksAreSharedByTheClientsOfAProtocol) {
  const Bytes j1939Open = {0x08, 0x43, 0x01, 0x2F};
  const Bytes close = {0x08, 0x03, 0x00, 0x00};
  TestClient& a = Connect(3);
  EXPECT_TRUE(WaitUntil([&] { return sim.Snapshot().can == sim::CanLink::kJ1939; }));
  TestClient& b = Connect(3);
  // Whatever the second connect might have sent has been taken by the time the adapter
  // answers a later command.
  ASSERT_EQ(b.Command(209, nullptr, 0, WaitMode::kReply), 0);
  EXPECT_EQ(Count(sim, j1939Open), 1u);

  // The first client to leave closes nothing; the last one closes the link.
  EXPECT_EQ(a.Disconnect(), 0);
  ASSERT_EQ(b.Command(209, nullptr, 0, WaitMode::kReply), 0);
  EXPECT_EQ(Count(sim, close), 0u);
  EXPECT_EQ(sim.Snapshot().can, sim::CanLink::kJ1939);
  EXPECT_EQ(b.Disconnect(), 0);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(Count(sim, close), 1u);
  EXPECT_EQ(sim.Snapshot().can, sim::CanLink::kClosed);
}

TEST_F(AdapterLinkTest, CanOpensBothIdentifierFormsAndClosesOnce) {
  TestClient& can = Connect(5, {0x00, 0x2F});
  // The open for 29-bit identifiers goes at once, the one for 11-bit ones when the
  // scheduler reaches the internal command the first open queued.
  ASSERT_TRUE(WaitUntil([&] { return sim.Snapshot().canStandard; }));
  EXPECT_EQ(FramesSince(sim, 0, {0x08}),
            (std::vector<Bytes>{{0x08, 0x33, 0x00, 0x2F}, {0x08, 0x23, 0x00, 0x2F}}));
  EXPECT_TRUE(sim.Snapshot().canExtended);
  EXPECT_EQ(can.Disconnect(), 0);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(Count(sim, {0x08, 0x03, 0x00, 0x00}), 1u);
}

TEST_F(AdapterLinkTest, ConnectWhileTheLinkIsDownIsRefused) {
  TestClient& a = Connect(3);
  sim.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return a.LinkState() == kNotConnected; }));

  TestClient& b = Attach();
  ConnectOptions options;
  options.kind = 3;
  EXPECT_EQ(b.Connect(options), kNotConnected);
  EXPECT_EQ(b.Index(), kFreeClientIndex);
  EXPECT_TRUE(WaitUntil([] { return !platform::SharedMemory::Exists("ZEL_InputQ01"); }));

  // The first client is unaffected and comes back with the adapter.
  sim.Replug();
  ASSERT_TRUE(WaitUntil([&] { return a.LinkState() == 0; }));
  EXPECT_EQ(a.LinkChanges(), 2u);
  DisconnectAll();
}

// J1939 filter entries on the PGN alone.
Bytes PgnEntry(uint32_t pgn) {
  return {0x01,
          static_cast<uint8_t>(pgn),
          static_cast<uint8_t>(pgn >> 8),
          static_cast<uint8_t>(pgn >> 16),
          0,
          0,
          0};
}

TEST_F(AdapterLinkTest, AdapterLostAndFoundUnderTraffic) {
  TestClient& a = Connect(3);
  TestClient& b = Connect(3);
  TestClient& idle = Connect(3);  // discards all: a read of it blocks
  TestClient& j1708 = Connect(2);
  const std::vector<TestClient*> all = {&a, &b, &idle, &j1708};
  ASSERT_EQ(a.AddFilters(PgnEntry(0xF004), 7), 0);
  Bytes both = PgnEntry(0xF004);
  const Bytes fef1 = PgnEntry(0xFEF1);
  both.insert(both.end(), fef1.begin(), fef1.end());
  ASSERT_EQ(b.AddFilters(both, 7), 0);
  ASSERT_EQ(j1708.SetAllFiltersPass(), 0);

  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sim.AddGenerator(BusMessage::J1939(0xF004, 3, 0x00, 0xFF, data, 8), 2, 0,
                   sim::SimAdapter::NowMs());
  sim.AddGenerator(BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, data, 8), 2, 0,
                   sim::SimAdapter::NowMs());
  sim.Start();
  uint8_t buffer[256];
  ASSERT_GT(a.Read(buffer, sizeof buffer, true), 0);
  ASSERT_GT(b.Read(buffer, sizeof buffer, true), 0);

  int32_t blockedRead = 0;
  std::thread reader([&] { blockedRead = idle.Read(buffer, sizeof buffer, true, 20000); });
  ASSERT_TRUE(WaitUntil([&] { return idle.Slot().receiveWaiter == 1; }));

  const size_t mark = sim.HostFrames().size();
  sim.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return AllLinks(all, kNotConnected); }));
  reader.join();
  EXPECT_EQ(blockedRead, -kNotConnected);
  for (TestClient* c : all) EXPECT_EQ(c->LinkChanges(), 1u);
  EXPECT_EQ(a.Read(buffer, sizeof buffer, false), -kNotConnected);

  sim.Replug();
  ASSERT_TRUE(WaitUntil([&] { return AllLinks(all, 0); }));
  for (TestClient* c : all) EXPECT_EQ(c->LinkChanges(), 2u);
  EXPECT_EQ(a.Block().j1939Clients, 3);

  // Reopened in protocol order; the first J1939 client's whole list after a discard-all, the
  // second's new entry only, nothing for the client that discards.
  std::vector<Bytes> restore;
  for (const Bytes& f : FramesSince(sim, mark, {})) {
    // Status polls and the serial port's own line-speed messages aside.
    if (f[0] != 0x05 && f[0] != 0x09) restore.push_back(f);
  }
  Bytes wholeList = {0x2E, 0x07, 0x02};
  const Bytes f004 = PgnEntry(0xF004);
  wholeList.insert(wholeList.end(), f004.begin(), f004.end());
  Bytes newEntry = {0x2E, 0x07, 0x02};
  newEntry.insert(newEntry.end(), fef1.begin(), fef1.end());
  EXPECT_EQ(restore, (std::vector<Bytes>{{0x02},
                                         {0x08, 0x71, 0x00, 0x00},
                                         {0x39, 0x00, 0x00},
                                         {0x08, 0x43, 0x01, 0x2F},
                                         {0x2E, 0x00, 0x01},
                                         wholeList,
                                         newEntry}));

  // Traffic flows again, through the restored adapter filters.
  a.Input()->Clear();
  b.Input()->Clear();
  uint8_t message[64];
  bool sawF004 = false, sawFef1 = false;
  while (!(sawF004 && sawFef1)) {
    const int32_t n = b.Read(message, sizeof message, true, 5000);
    ASSERT_GT(n, 6);
    sawF004 |= message[4] == 0x04 && message[5] == 0xF0;
    sawFef1 |= message[4] == 0xF1 && message[5] == 0xFE;
  }
  ASSERT_GT(a.Read(message, sizeof message, true, 5000), 0);
  sim.Stop();
  DisconnectAll();
}

TEST_F(AdapterLinkTest, AdapterRepluggedFasterThanACarrierChangeCountsIsRestored) {
  TestClient& a = Connect(3);
  ASSERT_EQ(a.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(sim, kSetJ1939));
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sim.AddGenerator(BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, data, 8), 5, 0,
                   sim::SimAdapter::NowMs());
  sim.Start();
  uint8_t buffer[256];
  ASSERT_GT(a.Read(buffer, sizeof buffer, true), 0);

  // Out and in again while carrier detect has not yet been off for 150 ms: no loss to report,
  // but the adapter has forgotten its datalink and its filters.
  sim.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return (server.Line().ModemLines() & platform::kModemRlsd) == 0; }));
  sim.Replug();
  ASSERT_TRUE(WaitUntil([&] { return sim.Snapshot().can == sim::CanLink::kJ1939; }))
      << "the reset adapter's datalink was never reopened";
  ASSERT_TRUE(WaitAdapterPassesAll(sim, kSetJ1939));
  a.Input()->Clear();
  EXPECT_GT(a.Read(buffer, sizeof buffer, true), 0);
  EXPECT_EQ(a.LinkChanges(), 0u) << "the clients were never told of a loss";
  DisconnectAll();
}

TEST_F(AdapterLinkTest, AdapterThatFailsToReconfigureIsLookedForAgainUntilItAnswers) {
  TestClient& a = Connect(3);
  ASSERT_EQ(a.SetAllFiltersPass(), 0);
  sim.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return a.LinkState() == kNotConnected; }));

  // Faulty after its return (it refuses every datalink open): the first failed
  // reconfiguration has the port look for the adapter again at once, which starts a second
  // attempt; after the second failure the link stays down for a while, then the port looks
  // again.
  sim.SetRefused(0x08, true);
  const size_t mark = sim.HostFrames().size();
  sim.Replug();
  ASSERT_TRUE(WaitUntil([&] { return FramesSince(sim, mark, {0x02}).size() >= 2; }));
  EXPECT_EQ(a.LinkState(), kNotConnected);
  EXPECT_EQ(a.LinkChanges(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return FramesSince(sim, mark, {0x02}).size() >= 3; }))
      << "the adapter was never looked for again after two failed attempts";
  EXPECT_EQ(a.LinkState(), kNotConnected);

  // Once it answers again it is restored without any change of carrier detect.
  sim.SetRefused(0x08, false);
  ASSERT_TRUE(WaitUntil([&] { return a.LinkState() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(a.LinkChanges(), 2u);
  EXPECT_EQ(sim.Snapshot().can, sim::CanLink::kJ1939);
  DisconnectAll();
}

TEST_F(AdapterLinkTest, CommandsAreAnsweredWhileTheAdapterIsSilent) {
  TestClient& a = Connect(3);
  // A silent adapter arms no kicks: only the regular tick takes requests, and it answers
  // every one of them (none is dropped to time out).
  sim.SetStalled(true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.SetAllFiltersPass(), 0) << i;
    EXPECT_EQ(a.SetAllFiltersDiscard(), 0) << i;
  }
  sim.SetStalled(false);
  DisconnectAll();
}

TEST_F(AdapterLinkTest, TheStatusPollChainKeepsOnePollInFlight) {
  TestClient& a = Connect(3);
  // Idle: each answer of the adapter brings exactly one next poll, whichever thread of the
  // server sends it, and a client's send still goes out between polls.
  auto polls = [&] {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& arrival : server.Line().Arrivals()) {
      if (!arrival.bytes.empty() && arrival.bytes[0] == kSipStatusQuery) at.push_back(arrival.at);
    }
    return at;
  };
  const auto start = std::chrono::steady_clock::now();
  auto enough = [&] {
    const auto at = polls();
    return std::count_if(at.begin(), at.end(), [&](auto t) { return t > start; }) >= 60;
  };
  const auto by = start + std::chrono::seconds(20);
  while (!enough() && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(enough());
  // PGN EF00, priority 6, from 0x80 to 0xFF.
  const uint8_t message[] = {0x00, 0xEF, 0x00, 0x06, 0x80, 0xFF, 0x11, 0x22};
  const size_t sends = Count(sim, {kMsgJ1939Transmit});
  EXPECT_EQ(a.Send(message, sizeof message, SendMode::kBlocking), 0);

  const auto at = polls();
  const auto departures = server.Line().Departures();
  int checked = 0;
  for (size_t i = 1; i < at.size(); ++i) {
    if (at[i - 1] <= start) continue;
    const bool answered = std::any_of(departures.begin(), departures.end(), [&](const auto& d) {
      return d.at > at[i - 1] && d.at < at[i];
    });
    EXPECT_TRUE(answered) << "poll " << i << " went out before the adapter answered the one before";
    ++checked;
  }
  EXPECT_GE(checked, 50);
  EXPECT_EQ(Count(sim, {kMsgJ1939Transmit}), sends + 1);
  DisconnectAll();
}

TEST_F(AdapterLinkTest, RequestsAndSlotsOutOfRangeAreNotFollowed) {
  TestClient& a = Connect(3);
  ASSERT_EQ(a.SetAllFiltersPass(), 0);
  ASSERT_TRUE(WaitAdapterPassesAll(sim, kSetJ1939));
  // Requests naming clients that do not exist, and a connect asking for an input queue no
  // library instance asks for: each ignored.
  CommandQueue commands;
  OutputQueue sends;
  ServerRequest request;
  const uint8_t message[] = {0x00, 0xEF, 0x00, 6, 0x11, 0x22, 1};
  request.Build(request::kConnect, 16, 1, 16 * 8000);
  ASSERT_TRUE(commands.Put(request.Data()));
  request.Build(request::kCommand, 200, 1, 3);
  ASSERT_TRUE(commands.Put(request.Data()));
  request.Build(request::kSend, 99, 0, 0, message, sizeof message);
  ASSERT_TRUE(sends.Put(request.Data()));
  request.Build(request::kConnect, 5, 1, 0xFFFFFFFFu);
  ASSERT_TRUE(commands.Put(request.Data()));
  // A slot whose filter count lies beyond its table.
  a.Slot().passAll = 0;
  a.Slot().filterCount = 60000;

  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sim.Receive(BusMessage::J1939(0xF004, 3, 0x00, 0xFF, data, 8));
  uint8_t buffer[64];
  EXPECT_GT(a.Read(buffer, sizeof buffer, true), 0);
  a.Slot().filterCount = 0;
  EXPECT_EQ(a.SetAllFiltersPass(), 0);
  EXPECT_FALSE(platform::SharedMemory::Exists("ZEL_InputQ05"));
  EXPECT_EQ(sim.TransmittedCount(), 0u);
  DisconnectAll();
}

// An Intel HEX data record of `count` bytes at `address`.
Bytes HexRecord(uint16_t address, uint8_t count) {
  Bytes r = {count, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0x00};
  for (uint8_t i = 0; i < count; ++i) r.push_back(static_cast<uint8_t>(address + i));
  uint8_t sum = 0;
  for (uint8_t byte : r) sum = static_cast<uint8_t>(sum + byte);
  r.push_back(static_cast<uint8_t>(0x100 - sum));
  return r;
}

TEST_F(AdapterLinkTest, FirmwareDownloadPacedByAcknowledgements) {
  TestClient& sip = Connect(1);
  ASSERT_EQ(sip.Command(502, nullptr, 0, WaitMode::kDone), 0);
  ASSERT_TRUE(WaitUntil([&] { return sip.Block().downloadStatus[0] == 0x10; }));
  EXPECT_EQ(sip.Block().downloadStatus[2], 0xF0);
  const size_t polls = Count(sim, {0x05});

  // Each piece goes once the previous one was acknowledged. A reply-mode command after each
  // piece makes sure the acknowledgement, which comes before the reply, has been seen.
  for (uint8_t n = 1; n <= 4; ++n) {
    const Bytes piece = HexRecord(static_cast<uint16_t>(n * 16), 16);
    ASSERT_EQ(sip.Command(503, piece.data(), static_cast<uint16_t>(piece.size())), 0);
    ASSERT_TRUE(WaitUntil([&] { return sim.Snapshot().firmwareRecords == n; }));
    ASSERT_EQ(sip.Command(209, nullptr, 0, WaitMode::kReply), 0);
  }
  // A piece the adapter never acknowledges (it refuses it): the next one is not sent and
  // ends the download.
  sim.SetRefused(0x04, true);
  const Bytes lost = HexRecord(0x50, 16);
  ASSERT_EQ(sip.Command(503, lost.data(), static_cast<uint16_t>(lost.size())), 0);
  ASSERT_TRUE(WaitUntil([&] { return sim.Stats().negativeAnswers > 0; }));
  const Bytes next = HexRecord(0x60, 16);
  ASSERT_EQ(sip.Command(503, next.data(), static_cast<uint16_t>(next.size())), 0);
  ASSERT_TRUE(WaitUntil([&] { return sip.Block().downloadStatus[0] == 0x56; }));
  EXPECT_EQ(sim.Snapshot().firmwareRecords, 4u);
  // In download mode the scheduler polls no status.
  EXPECT_EQ(Count(sim, {0x05}), polls);
  DisconnectAll();
}

TEST_F(AdapterLinkTest, RefusedAddressClaimShowsAs146) {
  TestClient& client = Connect(3);
  sim.SetAddressTaken(0x80, true);
  auto claim = [&](uint8_t address) {
    ClientSlot& slot = client.Slot();
    slot.j1939Address = address;
    slot.addressClaimed = 1;
    slot.addressLost = 0;
    const Bytes data = {address, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    return client.Command(19, data.data(), static_cast<uint16_t>(data.size()), WaitMode::kDone);
  };
  // A free address: the claim stands (the reply to a later command comes after the
  // adapter's answer to the claim).
  ASSERT_EQ(claim(0x81), 0);
  ASSERT_EQ(client.Command(209, nullptr, 0, WaitMode::kReply), 0);
  EXPECT_EQ(client.Slot().addressClaimed, 1);
  EXPECT_EQ(sim.Snapshot().protectedAddress, 0x81);

  // A taken one: the adapter refuses it; the client finds no claim in force and 146, as the
  // command's answer when the refusal came first, else in its slot.
  const uint16_t answer = claim(0x80);
  ASSERT_TRUE(WaitUntil([&] { return client.Slot().addressClaimed == 0; }));
  EXPECT_TRUE(answer == 146 || client.Slot().status == 146) << answer;
  DisconnectAll();
}

}  // namespace
}  // namespace zel::test

namespace zel::test {
namespace {

// The server's own guard of J1939 addresses, seen by clients that skip the library's checks:
// a claim decided against the holder by NAME, and sends from an address another client holds
// refused (153 for the client that lost it, 157 for one that never held it), nothing of them
// on the bus; the release names the address to the adapter.
TEST_F(AdapterLinkTest, ServerKeepsOneOwnerPerJ1939Address) {
  TestClient& a = Connect(3);
  TestClient& b = Connect(3);
  TestClient& c = Connect(3);
  auto claim = [](TestClient& client, uint8_t nameByte, uint8_t mode = 0) {
    ClientSlot& slot = client.Slot();
    slot.j1939Address = 0x40;
    slot.addressClaimed = 1;
    slot.addressLost = 0;
    const Bytes data = {0x40, nameByte, 0, 0, 0, 0, 0, 0, 0, mode};
    return client.Command(19, data.data(), static_cast<uint16_t>(data.size()),
                          mode == 0 ? WaitMode::kDone : WaitMode::kNone);
  };
  auto send = [](TestClient& client, uint8_t tag) {
    const Bytes m = {0xF1, 0xFE, 0x00, 6, 0x40, 0xFF, tag, tag, tag, tag, tag, tag, tag, 0};
    return client.Send(m.data(), static_cast<uint16_t>(m.size()), SendMode::kBlocking);
  };
  ASSERT_EQ(claim(a, 0x20), 0);
  ASSERT_EQ(claim(b, 0x10), 0);  // lower NAME: takes the address from A
  EXPECT_EQ(a.Slot().addressLost, 1);
  // A newcomer that does not wait for its claim (mode 2) loses it without a status left
  // behind in its slot, which would end its next blocking read.
  ASSERT_EQ(claim(c, 0x30, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return c.Slot().addressClaimed == 0; }));
  EXPECT_EQ(c.Slot().status, 0);
  EXPECT_EQ(send(a, 0xA1), 153);
  EXPECT_EQ(send(c, 0xC1), 157);
  EXPECT_EQ(send(b, 0xB1), 0);
  std::vector<uint8_t> tags;
  for (const auto& entry : sim.Transmitted()) {
    if (entry.message.length >= 7 && entry.message.bytes[4] == 0x40) {
      tags.push_back(entry.message.bytes[6]);
    }
  }
  EXPECT_EQ(tags, std::vector<uint8_t>{0xB1});

  const size_t before = sim.HostFrames().size();
  ASSERT_EQ(b.Command(303, nullptr, 0, WaitMode::kDone), 0);
  ASSERT_TRUE(WaitUntil([&] { return !FramesSince(sim, before, {0x2B}).empty(); }));
  EXPECT_EQ(FramesSince(sim, before, {0x2B})[0], (Bytes{0x2B, 0x40}));
  EXPECT_EQ(send(c, 0xC2), 0);  // free again: anyone may send from it
  DisconnectAll();
}

}  // namespace
}  // namespace zel::test
