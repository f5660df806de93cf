// The command table as one table of cases that differ only in data: the client's protocol,
// the command and its data, the answer, the local step on the client's slot, the record
// queued for the server (if any) and what is copied back to the caller.
//
// The table runs twice. Against a stand-in that plays the server on "CmdBufferZEL" (it
// answers as the server does, with the simulated adapter's identity as reply data), which
// checks the queued record byte for byte; and against the server with the simulated adapter,
// which checks that the real completion protocol agrees (no wait mode is wrong: it would
// answer 213) and that the effects reach the adapter.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/runtime/runtime_harness.h"
#include "common/bytes.h"
#include "ipc/client_object_names.h"
#include "ipc/connection_block_mapping.h"
#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AdapterServer;
using test::ClientOptions;
using test::LinkedClient;
using test::WaitUntil;

using namespace kind;

// Runs one table of command cases twice through ClientConnectMgr::Request, first against
// ServerStandIn and then against AdapterServer. Cases() builds the rows. RunCase puts each row's
// data into a buffer, runs its setUp, sends the command, and compares the answer, the leading
// copied bytes and its check. The first run then reads the one command record ServerStandIn took
// from the CommandQueue and compares its header and payload with queued; when queued is empty it
// expects nothing taken. The second run polls the simulated adapter's snapshot with the row's
// adapter predicate. kIdentity is the identity ServerStandIn replies with and the expectations are
// built from.
const sim::AdapterIdentity kIdentity;

// Maps a protocol kind to the flag byte that leads an adapter-status reply, e.g. kCan gives 0x20;
// any kind not listed, such as kSip, gives 0.
uint8_t LinkFlags(int32_t kind) {
  switch (kind) {
    case kJ1708:
      return 0x01;
    case kKind4:
      return 0x02;
    case kCan:
      return 0x20;
    case kJ1939:
      return 0x40;
    default:
      return 0;
  }
}

// Builds the seven status bytes in this order: the kind's link flag, then the two-byte boot,
// application and hardware versions of kIdentity. ServerStandIn::Reply and the "209 adapter
// status" expectation both use it, so the two agree by construction.
Bytes AdapterStatus(int32_t kind) {
  return {LinkFlags(kind),
          kIdentity.bootVersion[0],
          kIdentity.bootVersion[1],
          kIdentity.applicationVersion[0],
          kIdentity.applicationVersion[1],
          kIdentity.hardwareVersion[0],
          kIdentity.hardwareVersion[1]};
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end() + 0); }
// Expected copy-back for command 301: the version lines joined by CR LF, then one zero byte, which
// the prefix comparison also checks.
Bytes VersionText() {
  Bytes t = Text(
      "Boot Firmware Version #       : 1.4\r\n"
      "Application Firmware Version #: 2.26\r\n"
      "Hardware Version #            : 3.1");
  t.push_back(0);
  return t;
}
// Fills n bytes with 0xA0, 0xA1, ... so that a shifted or missing byte shows in a comparison;
// Pattern(3) is {0xA0, 0xA1, 0xA2}.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

// Two 7-byte entries that differ only in their second byte, so the "201" row can tell which of the
// two was removed.
const Bytes kJ1939A = {0x01, 0xF0, 0xFE, 0x00, 6, 0x00, 0xFF};
const Bytes kJ1939B = {0x01, 0xF1, 0xFE, 0x00, 6, 0x00, 0xFF};
// Nine-byte CAN filter entry whose first byte is the entry type; the "type 2" row replaces only
// that byte and expects 200.
const Bytes kCanX = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0xF0, 0x04, 0x00};
// WithLast changes only the final byte of these ten to build the other command-19 rows, so they
// differ from this one in the notification byte alone.
const Bytes kClaim = {0x25, 1, 2, 3, 4, 5, 6, 7, 8, 0};  // address, NAME, notification 0

// Takes a by value, so a shared constant passed first is left unchanged and the joined copy is
// returned.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// b must not be empty, because back() on an empty vector is undefined.
Bytes WithLast(Bytes b, uint8_t last) {
  b.back() = last;
  return b;
}

// The record the client should queue for the server: the wait-flag byte of its header and the
// bytes that follow the header.
struct Queued {
  uint8_t waitFlag;
  Bytes payload;
};

using Step = std::function<void(ClientConnectMgr&)>;
using Check = std::function<void(ClientConnectMgr&, const Bytes& buffer)>;
using AdapterCheck = std::function<bool(const sim::AdapterSnapshot&)>;

// One row of the table. The fields after copied have defaults, so most rows stop at copied. wait
// is passed as Request's wait argument, and "503 piece, not waiting" is the only row that sets it
// to 0.
struct CommandCase {
  const char* name;
  int32_t kind;
  int16_t number;
  Bytes data;
  int16_t answer;
  std::optional<Queued> queued;  // nothing queued when empty
  Bytes copied;                  // the caller's buffer starts with these bytes afterwards
  Step setUp = nullptr;
  Check check = nullptr;
  AdapterCheck adapter = nullptr;  // seen by the simulated adapter (second run only)
  uint8_t wait = 1;
};

// Installs filter entries before the command under test. n starts as the byte length of entries
// and is passed by pointer, and size is the length of one entry. Any nonzero result fails the row
// at once.
void AddFiltersFirst(ClientConnectMgr& m, Bytes entries, uint16_t size) {
  uint16_t n = static_cast<uint16_t>(entries.size());
  ASSERT_EQ(m.Filters().AddFilters(entries.data(), &n, size), 0);
}
// Reads the slot's filter table as raw bytes, filterCount entries of size bytes each; two 7-byte
// J1939 entries give 14 bytes.
Bytes TableOf(ClientConnectMgr& m, uint16_t size) {
  const ClientSlot* s = m.Slot();
  return Bytes(s->filterTable, s->filterTable + s->filterCount * size);
}
// Puts the slot in the claimed-and-not-lost state without sending command 19, for rows that need
// an existing claim.
void Claimed(ClientConnectMgr& m) {
  m.Slot()->addressClaimed = 1;
  m.Slot()->addressLost = 0;
}

// Both runs check the answers, copy-backs and checks; only the second run uses the adapter
// predicates, and only the first inspects the queued records.
std::vector<CommandCase> Cases() {
  // Wait flag set and no payload; the "all pass", "all discard" and "download mode" rows share it.
  const Queued done0{1, {}};
  return {
      {"0 reset", kJ1708, 0, {}, 0, std::nullopt, {}},
      {"0 reset with two clients counted",
       kJ1708,
       0,
       {},
       156,
       std::nullopt,
       {},
       [](auto& m) { m.Block()->hardwareStatus[1] = 2; }},
      {"3 all pass",
       kJ1939,
       3,
       {},
       0,
       done0,
       {},
       [](auto& m) { AddFiltersFirst(m, kJ1939A, 7); },
       [](auto& m, auto&) {
         // Pass-all clears discard-all and drops the entry that setUp installed.
         EXPECT_EQ(m.Slot()->passAll, 1);
         EXPECT_EQ(m.Slot()->discardAll, 0);
         EXPECT_EQ(m.Slot()->filterCount, 0);
       },
       [](const sim::AdapterSnapshot& s) { return s.filters[1].passAll; }},
      {"4 J1939 filters, one repeated",
       kJ1939,
       4,
       Cat(kJ1939A, kJ1939A),
       0,
       Queued{1, kJ1939A},
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(TableOf(m, 7), kJ1939A); },
       [](const sim::AdapterSnapshot& s) { return s.filters[1].entries == 1; }},
      {"4 J1939 filter already set",
       kJ1939,
       4,
       kJ1939A,
       0,
       std::nullopt,
       {},
       [](auto& m) { AddFiltersFirst(m, kJ1939A, 7); }},
      {"4 J1939 filter of 8 bytes", kJ1939, 4, Cat(kJ1939A, {0}), 210, std::nullopt, {}},
      {"4 for a J1708 client", kJ1708, 4, kJ1939A, 227, std::nullopt, {}},
      {"5 CAN filter",
       kCan,
       5,
       kCanX,
       0,
       Queued{1, kCanX},
       {},
       nullptr,
       nullptr,
       [](const sim::AdapterSnapshot& s) { return s.filters[3].entries == 1; }},
      {"5 CAN filter of type 2",
       kCan,
       5,
       Cat({2}, Bytes(kCanX.begin() + 1, kCanX.end())),
       200,
       std::nullopt,
       {}},
      {"7 J1708 filters",
       kJ1708,
       7,
       {0x80, 0x80, 0x81},
       0,
       Queued{1, {0x80, 0x81}},
       {},
       nullptr,
       [](auto& m, auto&) {
         // The repeated 0x80 is stored once, and the queued record holds it once as well.
         EXPECT_EQ(TableOf(m, 1), (Bytes{0x80, 0x81}));
       },
       [](const sim::AdapterSnapshot& s) { return s.filters[0].entries == 2; }},
      {"7 without data", kJ1708, 7, {}, 210, std::nullopt, {}},
      {"14 not supported", kJ1708, 14, {}, 143, std::nullopt, {}},
      {"15 raw J1708 mode",
       kJ1708,
       15,
       {0},
       0,
       std::nullopt,
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.Block()->j1708Mode, 1); }},
      {"15 converted mode",
       kJ1708,
       15,
       {1},
       0,
       std::nullopt,
       {},
       [](auto& m) { m.Block()->j1708Mode = 1; },
       [](auto& m, auto&) { EXPECT_EQ(m.Block()->j1708Mode, 0); }},
      {"15 raw mode with two J1708 clients",
       kJ1708,
       15,
       {0},
       150,
       std::nullopt,
       {},
       [](auto& m) { m.Block()->j1708Clients = 2; },
       [](auto& m, auto&) { m.Block()->j1708Clients = 1; }},
      {"15 for a J1939 client", kJ1939, 15, {0}, 227, std::nullopt, {}},
      {"16 echo on",
       kJ1708,
       16,
       {1},
       0,
       std::nullopt,
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.Slot()->echoTransmitted, 1); }},
      {"17 all discard",
       kJ1708,
       17,
       {},
       0,
       done0,
       {},
       [](auto& m) { AddFiltersFirst(m, {0x80}, 1); },
       [](auto& m, auto&) {
         // Discard-all likewise empties the table that setUp filled.
         EXPECT_EQ(m.Slot()->discardAll, 1);
         EXPECT_EQ(m.Slot()->filterCount, 0);
       }},
      {"18 reception off",
       kJ1708,
       18,
       {0},
       0,
       Queued{1, {0}},
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.Slot()->receiveEnabled, 0); }},
      {"19 address claim, waiting",
       kJ1939,
       19,
       kClaim,
       0,
       Queued{1, kClaim},
       {},
       nullptr,
       [](auto& m, auto&) {
         // A waiting claim records the claim and takes the address from the first data byte, 0x25.
         EXPECT_EQ(m.Slot()->addressClaimed, 1);
         EXPECT_EQ(m.Slot()->j1939Address, 0x25);
       },
       [](const sim::AdapterSnapshot& s) { return s.protectedAddress == 0x25; }},
      {"19 address claim, returning at once",
       kJ1939,
       19,
       WithLast(kClaim, 2),
       0,
       Queued{0, WithLast(kClaim, 2)},
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.Slot()->addressClaimed, 1); }},
      {"19 notification without a window", kJ1939, 19, WithLast(kClaim, 1), 158, std::nullopt, {}},
      {"19 while an address is claimed", kJ1939, 19, kClaim, 146, std::nullopt, {}, Claimed},
      {"19 of 9 bytes", kJ1939, 19, Bytes(kClaim.begin(), kClaim.end() - 1), 144, std::nullopt, {}},
      {"19 notification 3", kJ1939, 19, WithLast(kClaim, 3), 144, std::nullopt, {}},
      {"200 remove J1708 filters",
       kJ1708,
       200,
       {0x81, 0x99},
       0,
       Queued{1, {0x81}},
       {},
       [](auto& m) {
         // Two entries are installed; the command removes 0x81, ignores 0x99, which is not in the
         // table, and queues only the entry it removed.
         AddFiltersFirst(m, {0x80, 0x81}, 1);
       },
       [](auto& m, auto&) { EXPECT_EQ(TableOf(m, 1), Bytes{0x80}); }},
      {"200 nothing to remove", kJ1708, 200, {0x99}, 0, std::nullopt, {}},
      {"201 remove J1939 filter",
       kJ1939,
       201,
       kJ1939B,
       0,
       Queued{1, kJ1939B},
       {},
       [](auto& m) { AddFiltersFirst(m, Cat(kJ1939A, kJ1939B), 7); },
       [](auto& m, auto&) { EXPECT_EQ(TableOf(m, 7), kJ1939A); }},
      {"202 remove kind-4 filter",
       kKind4,
       202,
       {0x00, 0x10},
       0,
       Queued{1, {0x00, 0x10}},
       {},
       [](auto& m) {
         // The entry must be present; otherwise nothing would be queued, as in the "nothing to
         // remove" rows.
         AddFiltersFirst(m, {0x00, 0x10}, 2);
       }},
      {"202 entry of two zero bytes", kKind4, 202, {0x00, 0x00}, 200, std::nullopt, {}},
      {"202 odd length", kKind4, 202, {1, 2, 3}, 210, std::nullopt, {}},
      {"204 CAN filter that is not set", kCan, 204, kCanX, 0, std::nullopt, {}},
      {"205 statistics",
       kJ1708,
       205,
       Bytes(68),
       0,
       std::nullopt,
       {},
       nullptr,
       [](auto&, const Bytes& b) { EXPECT_LT(GetU32(b.data() + 64), 60000u); }},
      {"205 buffer of 67 bytes", kJ1708, 205, Bytes(67), 212, std::nullopt, {}},
      {"206 reset statistics", kJ1708, 206, {}, 0, std::nullopt, {}},
      {"207 J1708 information", kJ1708, 207, Bytes(32), 0, Queued{0, Pattern(32)}, Pattern(32),
       [](auto& m) {
         // Puts a known pattern into the block's J1708 information, which the copy-back and the
         // queued payload are both expected to match.
         const Bytes p = Pattern(32);
         std::copy(p.begin(), p.end(), m.Block()->j1708Info);
       }},
      {"207 SIP bus status",
       kSip,
       207,
       {0},
       0,
       Queued{0, {0x5A}},
       {0x5A},
       [](auto& m) { m.Block()->busStatus = 0x5A; }},
      {"208 clear J1939 information",
       kJ1939,
       208,
       {},
       0,
       Queued{0, {}},
       {},
       [](auto& m) { m.Block()->j1939Info[5] = 7; },
       [](auto& m, auto&) { EXPECT_EQ(m.Block()->j1939Info[5], 0); }},
      {"208 for SIP", kSip, 208, {}, 136, std::nullopt, {}},
      {"209 adapter status", kJ1708, 209, Bytes(7), 0, Queued{0, Bytes(7)}, AdapterStatus(kJ1708)},
      {"210 bus status", kJ1708, 210, {0}, 0, Queued{0, {0}}, {kIdentity.busStatus}},
      {"211 kind-4 filter",
       kKind4,
       211,
       {0x20, 0x00},
       0,
       Queued{1, {0x20, 0x00}},
       {},
       nullptr,
       nullptr,
       [](const sim::AdapterSnapshot& s) { return s.filters[2].entries == 1; }},
      {"214 packetizing", kJ1939, 214, {1}, 0, Queued{1, {0}}, {}},
      {"214 of two bytes", kJ1939, 214, {1, 1}, 144, Queued{0, {0, 1}}, {}},
      {"215 time-out 10 x 100 ms",
       kJ1708,
       215,
       {10, 100},
       0,
       std::nullopt,
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.RequestTimeout(), 1000u); }},
      {"215 product 0",
       kJ1708,
       215,
       {0, 5},
       0,
       std::nullopt,
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.RequestTimeout(), platform::kInfinite); }},
      {"215 of one byte", kJ1708, 215, {1}, 200, std::nullopt, {}},
      {"250 serial number", kSip, 250, Bytes(4), 0, Queued{0, Bytes(4)},
       Bytes(kIdentity.serialNumber, kIdentity.serialNumber + 4)},
      {"250 buffer of 3 bytes", kSip, 250, Bytes(3), 212, std::nullopt, {}},
      {"251 date and serial", kJ1708, 251, Bytes(10), 0, Queued{0, Bytes(10)},
       Bytes(kIdentity.dateSerial, kIdentity.dateSerial + 10)},
      {"301 version text", kSip, 301, {}, 0, Queued{0, {}}, VersionText()},
      {"303 release the address",
       kJ1939,
       303,
       {},
       0,
       Queued{0, {}},
       {},
       Claimed,
       [](auto& m, auto&) { EXPECT_EQ(m.Slot()->addressClaimed, 0); }},
      {"303 without a claim", kJ1939, 303, {}, 222, std::nullopt, {}},
      {"304 address report",
       kJ1939,
       304,
       {0x33},
       0,
       Queued{0, {0x33}},
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.Slot()->j1939Address, 0x33); }},
      {"305 J1708 setting", kJ1708, 305, {1, 2}, 0, Queued{1, {1, 2}}, {}},
      {"305 of one byte", kJ1708, 305, {1}, 200, std::nullopt, {}},
      {"305 with two clients counted",
       kJ1708,
       305,
       {1, 2},
       156,
       std::nullopt,
       {},
       [](auto& m) { m.Block()->hardwareStatus[1] = 2; }},
      {"306 not supported", kSip, 306, {}, 143, std::nullopt, {}},
      {"307 status query", kSip, 307, {0xFF}, 0, Queued{0, {0xFF}}, {}},
      {"307 for J1708", kJ1708, 307, {0xFF}, 227, std::nullopt, {}},
      {"500", kSip, 500, {}, 0, Queued{0, {}}, {}},
      {"501", kSip, 501, {}, 0, Queued{0, {}}, {}},
      {"502 download mode",
       kSip,
       502,
       {},
       0,
       done0,
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.RequestTimeout(), platform::kInfinite); },
       [](const sim::AdapterSnapshot& s) { return s.downloadMode; }},
      {"503 piece, waiting", kSip, 503, {1, 2, 3}, 0, Queued{1, {1, 2, 3}}, {}},
      {"503 piece, not waiting",
       kSip,
       503,
       {1, 2, 3},
       0,
       Queued{0, {1, 2, 3}},
       {},
       nullptr,
       [](auto& m, auto&) { EXPECT_EQ(m.RequestTimeout(), platform::kInfinite); },
       nullptr,
       0},
      {"512 adapter answer", kSip, 512, Bytes(16), 0, Queued{0, Bytes(16)},
       Bytes(kIdentity.command512Reply, kIdentity.command512Reply + 16)},
      {"512 buffer of 15 bytes", kSip, 512, Bytes(15), 212, std::nullopt, {}},
      {"513 boot piece on COM1", kSip, 513, {1, 2}, 0, Queued{1, {1, 2}}, {}},
      {"513 boot piece on LPT1",
       kSip,
       513,
       {1, 2},
       221,
       std::nullopt,
       {},
       [](auto& m) { std::strcpy(m.Block()->portName, "LPT1"); },
       [](auto& m, auto&) { std::strcpy(m.Block()->portName, "COM1"); }},
      {"514 CAN bit timing", kCan, 514, {0, 0}, 0, Queued{0, {0, 0}}, {0x01, 0x2F}},
      {"514 buffer of 1 byte", kCan, 514, {0}, 212, std::nullopt, {}},
      {"700", kJ1708, 700, {}, 0, Queued{0, {}}, {}},
      {"701", kCan, 701, {}, 0, Queued{0, {}}, {}},
      {"1 not a command", kJ1708, 1, {}, 144, std::nullopt, {}},
      {"213 not a command here", kJ1708, 213, {}, 144, std::nullopt, {}},
      {"negative", kJ1708, -3, {}, 144, std::nullopt, {}},
  };
}

// Plays the server on "CmdBufferZEL": takes every request, keeps the commands, signals
// completion for requests with a wait flag, and for a waiting reply first writes the reply
// data into the block, as the server does when the adapter's reply arrives.
class ServerStandIn {
 public:
  // The polling thread starts here and runs until the destructor stops it.
  ServerStandIn() : thread([this] { Run(); }) {}
  // stop is set before join, so Run leaves its loop after at most one more pass and 1 ms sleep.
  ~ServerStandIn() {
    stop = true;
    thread.join();
  }
  // The commands (code 104) taken so far.
  std::vector<Bytes> Commands() {
    // Returns a copy made under the mutex, so the caller can read it while Run goes on appending.
    std::lock_guard lock(mutex);
    return commands;
  }
  // Nothing is queued or being handled.
  bool Idle() {
    std::lock_guard lock(mutex);
    // Run takes and handles a record under this same mutex, so a true result also means no record
    // is halfway through handling.
    return queue.IsEmpty();
  }
  // While held, completions are kept back; Release gives the kept ones, late.
  void Hold(bool on) {
    std::lock_guard lock(mutex);
    // Changes only where later completions go; completions already kept stay in held until
    // Release.
    holding = on;
  }
  void Release() {
    std::lock_guard lock(mutex);
    // Signals the kept indexes in arrival order and empties the list. While holding is still on,
    // new completions start collecting again.
    for (uint8_t index : held) Signal(index);
    held.clear();
  }

 private:
  void Run() {
    // A single buffer is reused for every record taken.
    ServerRequest record;
    while (!stop) {
      {
        std::lock_guard lock(mutex);
        // A zero result means nothing was taken this pass.
        const uint32_t n = queue.TakeRecord(record.Buffer());
        if (n != 0) Handle(record);
      }
      // Sleeps outside the lock so the test's calls to Commands, Idle, Hold and Release can get
      // the mutex between polls.
      platform::SleepMs(1);
    }
  }
  void Handle(const ServerRequest& r) {
    // A request whose index has no slot in the mapping is dropped without a completion.
    ClientSlot* slot = mapping.Slot(r.ClientIndex());
    if (slot == nullptr) return;
    const bool command = r.Code() == request::kCommand;
    // Only command records are kept, and each is kept whole with its header, because the test
    // reads the index, wait flag and number from it.
    if (command) commands.emplace_back(r.Data(), r.Data() + r.Size());
    // A waiting request is completed unless it is a detach.
    bool signal = r.WaitFlag() == 1 && r.Code() != request::kDetach;
    // replyWaiter 1 on the slot means the client expects reply data. The data is written into the
    // block before the completion is signalled, and the completion is sent even when the wait flag
    // is 0.
    if (command && slot->replyWaiter == 1) {
      // The request parameter carries the command number; 209, for example, selects the status
      // copy.
      Reply(static_cast<int16_t>(r.Parameter()), slot->protocolKind);
      signal = true;
    }
    if (!signal) return;
    // While holding, only the index is kept, and Release signals it later.
    if (holding) {
      held.push_back(r.ClientIndex());
    } else {
      Signal(r.ClientIndex());
    }
  }
  // Sets the named command-OK event built by ClientObjectName for this client index, so only the
  // client with that index is completed.
  static void Signal(uint8_t index) {
    platform::Event::CreateNamed(ClientObjectName(ClientObject::kCommandOkEvent, index).c_str())
        .Set();
  }
  // Writes into the connection block the reply data for the commands whose copy-back the table
  // checks; any other number leaves the block unchanged. 209 and 301 both receive the status built
  // for the client's kind.
  void Reply(int16_t number, int32_t kind) {
    ConnectionBlock* b = mapping.Block();
    const Bytes status = AdapterStatus(kind);
    switch (number) {
      case 209:
      case 301:
        std::copy(status.begin(), status.end(), b->adapterStatus);
        break;
      case 210:
        b->busStatus = kIdentity.busStatus;
        break;
      case 250:
        std::memcpy(b->command250Reply, kIdentity.serialNumber, 4);
        break;
      case 251:
        std::memcpy(b->command251Reply, kIdentity.dateSerial, 10);
        break;
      case 512:
        std::memcpy(b->command512Reply, kIdentity.command512Reply, 16);
        break;
      case 514:
        // These two bytes are the copy-back that the "514 CAN bit timing" row expects.
        b->canBitTiming[0] = 0x01;
        b->canBitTiming[1] = 0x2F;
        break;
      default:
        break;
    }
  }

  ConnectionBlockMapping mapping;
  CommandQueue queue;
  std::mutex mutex;
  std::vector<Bytes> commands;
  bool holding = false;
  // Client indexes whose completions were kept back while holding was on.
  std::vector<uint8_t> held;
  std::atomic<bool> stop{false};
  // Declared last: members are built in declaration order, so the thread starts only after
  // mapping, queue and mutex exist.
  std::thread thread;
};

// Runs one case on a linked client of its kind: answer, copy-back and local step.
void RunCase(const CommandCase& c, ClientConnectMgr& mgr) {
  // 256 zeroed bytes give every command room for its reply, however short the row's data is.
  Bytes buffer(256, 0);
  std::copy(c.data.begin(), c.data.end(), buffer.begin());
  // setUp runs after the data is in the buffer and before the request, so it can prepare the slot
  // or block state the command depends on.
  if (c.setUp) c.setUp(mgr);
  // The length passed is the row's data size, not the buffer's: "205 buffer of 67 bytes" passes 67
  // and expects 212, although the buffer holds 256.
  const int16_t answer =
      mgr.Request(c.number, buffer.data(), static_cast<uint16_t>(c.data.size()), c.wait, 0);
  EXPECT_EQ(answer, c.answer);
  // Compares only the first copied.size() bytes, so an empty copied checks nothing here.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.copied.size())), c.copied);
  // check gets the whole buffer; "205 statistics" reads a 32-bit value at offset 64.
  if (c.check) c.check(mgr, buffer);
}

ClientOptions OptionsFor(int32_t kind) {
  ClientOptions options;
  options.kind = kind;
  return options;
}

TEST(CommandTable, EveryCommandAgainstAServerStandIn) {
  // Every row builds its own TempPrefix, ServerStandIn and linked client inside the loop, and they
  // are torn down before the next row.
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    test::TempPrefix prefix;
    ServerStandIn server;
    LinkedClient client;
    ASSERT_EQ(client.Connect(OptionsFor(c.kind)), 0);
    // The index is read before the request so it can be compared with byte 4 of the queued record.
    const uint8_t index = client->ClientIndex();
    RunCase(c, client.Mgr());
    if (!c.queued) {
      // With nothing expected in the queue, the server must have taken no command and left nothing
      // waiting.
      EXPECT_TRUE(server.Idle());
      EXPECT_TRUE(server.Commands().empty());
      continue;
    }
    // The server polls every millisecond, so the record can arrive after Request has returned; the
    // wait needs exactly one command.
    ASSERT_TRUE(WaitUntil([&] { return server.Commands().size() == 1; }));
    const Bytes record = server.Commands()[0];
    ASSERT_GE(record.size(), kRecordHeaderSize);
    // Header layout as checked here: bytes 0-1 payload length, 2-3 request code 104, 4 client
    // index, 5 wait flag, 8-11 command number. The payload follows kRecordHeaderSize bytes.
    EXPECT_EQ(GetI16(record.data() + 2), 104);
    EXPECT_EQ(record[4], index);
    EXPECT_EQ(record[5], c.queued->waitFlag);
    EXPECT_EQ(GetI32(record.data() + 8), c.number);
    EXPECT_EQ(Bytes(record.begin() + kRecordHeaderSize, record.end()), c.queued->payload);
    EXPECT_EQ(GetU16(record.data()), c.queued->payload.size());
  }
}

// A command that timed out is completed late by the server; that completion must not be taken
// for the next command, which would then answer 0 with reply data that never came.
TEST(CommandTable, ALateCompletionDoesNotCompleteTheNextCommand) {
  test::TempPrefix prefix;
  ServerStandIn server;
  LinkedClient client;
  ASSERT_EQ(client.Connect(), 0);
  // The two bytes multiply to the time-out in milliseconds: 10 × 20 = 200, just as 10 × 100 gives
  // the 1000 checked in the table.
  uint8_t timeout[2] = {10, 20};  // 200 ms
  ASSERT_EQ(client->Request(215, timeout, 2, 1, 0), 0);
  // Command 3's completion is kept back, so the request times out and answers 213.
  server.Hold(true);
  EXPECT_EQ(client->Request(3, nullptr, 0, 1, 0), 213);
  // After a time-out the slot no longer waits for reply data.
  EXPECT_EQ(client->Slot()->replyWaiter, 0);
  // Command 3 must have been taken before Release, so that its completion is actually among those
  // held.
  ASSERT_TRUE(WaitUntil([&] { return server.Commands().size() == 1; }));
  server.Release();  // the late completion of command 3
  uint8_t status[7] = {};
  EXPECT_EQ(client->Request(209, status, 7, 1, 0), 213);  // still nobody has answered it
  // Holding stops and the completion kept for 209 is released, so no held completion is left when
  // the test ends.
  server.Hold(false);
  server.Release();
}

// The same rows against the real server. Answers, copy-backs and checks are compared as before;
// queued records are not inspected, and adapter predicates are polled where a row has one.
TEST(CommandTable, EveryCommandAgainstTheServerAndTheSimulatedAdapter) {
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    test::TempPrefix prefix;
    AdapterServer server;
    LinkedClient client;
    ASSERT_EQ(client.Connect(OptionsFor(c.kind)), 0);
    RunCase(c, client.Mgr());
    if (c.adapter) {
      // Adapter effects can arrive after Request returns, so the snapshot is polled rather than
      // read once.
      EXPECT_TRUE(WaitUntil([&] { return c.adapter(server.Sim().Snapshot()); }));
    }
  }
}

}  // namespace
}  // namespace zel
