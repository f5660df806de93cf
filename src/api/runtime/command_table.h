#pragma once
// CommandTable: one row for every command number a client may send (the RP1210A numbers, the
// vendor numbers and those of the later API revisions), saying which protocol kinds may use
// it, how its data is checked, and its step: what it does on the client's slot, whether it is
// queued to the server, how the caller waits for it, and what is copied back. A number that
// has no row answers 144.
//
// The table decides; ClientConnectMgr::RunCommand carries the decision out (queues the record,
// waits) and hands the outcome back to Finish for what is copied to the caller.

#include <atomic>
#include <cstdint>

#include "ipc/connection_block.h"
#include "ipc/stats_queues.h"
#include "platform/named_mutex.h"

namespace zel {

class ClientFilters;

// How the caller of a queued command waits.
enum class CommandWait : uint8_t {
  kNone,   // not at all: the plan's answer is the result
  kDone,   // for the server's completion (the slot's status)
  kReply,  // for the adapter's reply, then copies it
};

// What the table decides for one command.
struct CommandPlan {
  int16_t answer = 0;  // answer when nothing is queued, or after queuing (wait kNone)
  bool queue = false;  // sent to the server
  CommandWait wait = CommandWait::kNone;
  uint8_t waitFlag = 0;            // the record's waitFlag
  uint16_t length = 0;             // payload length after the local step
  const void* copyFrom = nullptr;  // reply copied to the caller on answer 0
  uint16_t copyLength = 0;
  bool versionText = false;    // the reply is the formatted version text
  bool addressCheck = false;   // address claim: addressClaimed tested 300 ms after queuing
  bool readStatusNow = false;  // a firmware piece without waiting: the slot's status answers
  int16_t queueCode = 0;       // queued under this number instead (later commands)
  // Later commands answered from the adapter's CAN bit timing once it is in the block: the
  // connection speed is written as text, or compared with `wantedRate`.
  enum class FromTiming : uint8_t { kNo, kSpeedText, kSameRate } fromTiming = FromTiming::kNo;
  uint32_t wantedRate = 0;
};

// Everything a command's step may read or change: the call, and the client's state as the
// connection client holds it.
struct CommandContext {
  int16_t number;
  uint8_t* data;  // the caller's buffer (may be null when length is 0)
  uint16_t length;
  uint8_t wait;  // the caller's wait flag
  ClientSlot& slot;
  ConnectionBlock& block;
  platform::NamedMutex& conxnMutex;
  ClientFilters& filters;
  std::atomic<uint32_t>& requestTimeout;
  InputQueue* inputQueue;    // null when the client has none
  OutputQueue* outputQueue;  // null when the client has none
  uint32_t& statsBaseTime;   // start of the statistics' time span
};

class CommandTable {
 public:
  // The decision for the command in `context` (its local step is done here).
  static CommandPlan Plan(CommandContext& context);
  // After the command was carried out with `answer`: copies what the plan says to `data` on
  // answer 0 and answers the command's result.
  static int16_t Finish(const CommandPlan& plan, const ConnectionBlock& block, uint8_t* data,
                        int16_t answer);
};

}  // namespace zel
