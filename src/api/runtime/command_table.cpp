// The command table: for every RP1210A and vendor command number, which protocol kinds may
// use it, the checks of its data, the local step on the client's slot, whether it is queued
// to the server and how the caller waits for it, and what is copied back.

#include <cstdio>
#include <cstring>
#include <mutex>

#include "api/runtime/client_connect_mgr.h"
#include "common/bytes.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "platform/clock.h"

namespace zel {

using platform::ScopedLock;

namespace {

constexpr uint32_t kAddressClaimSettleMs = 300;
constexpr uint16_t kStatisticsLength = 68;
constexpr size_t kVersionTextSize = 160;

// True when the block's port name (20 bytes, terminator not trusted) contains `text`.
bool PortNameContains(const ConnectionBlock& block, const char* text) {
  char name[sizeof block.portName + 1] = {};
  std::memcpy(name, block.portName, sizeof block.portName);
  return std::strstr(name, text) != nullptr;
}

// Filter data: a positive multiple of the entry size.
bool EntriesWhole(uint16_t length, uint16_t entrySize) {
  return length > 0 && length % entrySize == 0;
}

// CAN entries start with their identifier type, 0 (11-bit) or 1 (29-bit).
bool CanEntriesValid(const uint8_t* data, uint16_t length) {
  for (uint16_t i = 0; i < length; i += 9) {
    if (data[i] > 1) return false;
  }
  return true;
}

// An 11-bit CAN entry {type 0, mask[4], header[4]} compares the identifier with the first two
// bytes of mask and header (01 23 for 0x123). Clients of the later API revisions write it
// right-aligned in the four bytes instead (00 00 01 23), which compared this way would pass
// everything. Such an entry is moved into the first two bytes. It is recognised by mask and
// header starting with two zero bytes while the mask's last two bytes hold a nonzero 11-bit
// mask (1..07FF): an entry whose first two mask bytes are zero passes everything in the first
// layout, so an entry that the right-aligned reading turns into a real filter is one that no
// first-layout client writes with those last two bytes. All zeros, and a mask such as
// 00 00 FF FF, still pass everything.
void AlignCanEntries(uint8_t* data, uint16_t length) {
  for (uint16_t i = 0; i < length; i += 9) {
    uint8_t* e = data + i;
    uint8_t* mask = e + 1;
    uint8_t* header = e + 5;
    const uint16_t lowMask = static_cast<uint16_t>(mask[2] << 8 | mask[3]);
    if (e[0] != 0 || mask[0] != 0 || mask[1] != 0 || header[0] != 0 || header[1] != 0) continue;
    if (lowMask == 0 || lowMask > 0x07FF) continue;
    mask[0] = mask[2];
    mask[1] = mask[3];
    header[0] = header[2];
    header[1] = header[3];
    mask[2] = mask[3] = header[2] = header[3] = 0;
  }
}

// Kind-4 entries may not be two zero bytes.
bool Kind4EntriesValid(const uint8_t* data, uint16_t length) {
  for (uint16_t i = 0; i + 1 < length; i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) return false;
  }
  return true;
}

}  // namespace

ClientConnectMgr::CommandPlan ClientConnectMgr::PlanCommand(int16_t code, uint8_t* data,
                                                            uint16_t length, uint8_t wait) {
  ClientSlot* slot = Slot();
  ConnectionBlock* block = Block();
  const int32_t kind = slot->protocolKind;
  CommandPlan plan;
  plan.length = length;

  auto answer = [&](int16_t value) {
    plan.queue = false;
    plan.answer = value;
    return plan;
  };
  auto done = [&](uint8_t waitFlag) {
    plan.queue = true;
    plan.mode = WaitMode::Done;
    plan.waitFlag = waitFlag;
    return plan;
  };
  auto reply = [&](const void* from, uint16_t count) {
    plan.queue = true;
    plan.mode = WaitMode::Reply;
    plan.waitFlag = 0;
    plan.copyFrom = from;
    plan.copyLength = count;
    return plan;
  };
  auto none = [&](uint8_t waitFlag) {
    plan.queue = true;
    plan.mode = WaitMode::None;
    plan.waitFlag = waitFlag;
    return plan;
  };
  // Adds or removes filter entries; queues exactly the entries that changed the table.
  auto filters = [&](bool add, uint16_t entrySize) {
    uint16_t changed = length;
    const uint16_t result =
        add ? AddFilters(data, &changed, entrySize) : RemoveFilters(data, &changed, entrySize);
    if (result != kOk) return answer(static_cast<int16_t>(result));
    if (changed == 0) return answer(kOk);
    plan.length = changed;
    return done(wait);
  };
  // Commands that read their first data byte need a buffer.
  const bool noByte = data == nullptr;
  const bool sip = kind == kind::kSip;
  const bool j1708 = kind == kind::kJ1708;
  const bool j1939 = kind == kind::kJ1939;
  const bool kind4 = kind == kind::kKind4;
  const bool can = kind == kind::kCan;

  switch (code) {
    case 0:  // reset
      return answer(block->hardwareStatus[1] > 1 ? int16_t{ERR_MULTIPLE_CLIENTS_CONNECTED} : kOk);
    case 3:  // all filters pass
      SetAllFiltersPass();
      return done(wait);
    case 4:  // J1939 filters
      if (!j1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (!EntriesWhole(length, 7)) return answer(ERR_INVALID_FILTER_LENGTH);
      return filters(true, 7);
    case 5:  // CAN filters
      if (!can) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (!EntriesWhole(length, 9)) return answer(ERR_INVALID_FILTER_LENGTH);
      if (!CanEntriesValid(data, length)) return answer(ERR_INVALID_BUFFER);
      AlignCanEntries(data, length);
      return filters(true, 9);
    case 7:  // J1708 filters
      if (!j1708) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (length == 0) return answer(ERR_INVALID_FILTER_LENGTH);
      return filters(true, 1);
    case 14:
    case 306:
      return answer(ERR_COMMAND_NOT_SUPPORTED);
    case 15:  // J1708 mode: a first byte of 0 asks for raw mode
      if (!j1708 && !kind4) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (noByte) return answer(ERR_INVALID_BUFFER);
      return answer(static_cast<int16_t>(SetJ1708Mode(data[0] == 0 ? 1 : 0)));
    case 16:  // echo
      if (noByte) return answer(ERR_INVALID_BUFFER);
      return answer(static_cast<int16_t>(SetEcho(data[0])));
    case 17:  // all filters discard
      SetAllFiltersDiscard();
      return done(wait);
    case 18:  // message receive on / off
      if (noByte) return answer(ERR_INVALID_BUFFER);
      SetMessageReceive(data[0]);
      return done(wait);
    case 19: {  // J1939 address claim
      if (!j1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (length != 10 || data[9] > 2) return answer(ERR_INVALID_COMMAND);
      ScopedLock lock(mapping_.ConxnMutex());
      if (slot->addressClaimed == 1 && slot->addressLost == 0) {
        return answer(ERR_ADDRESS_CLAIM_FAILED);
      }
      if (slot->windowHandle == 0 && data[9] == 1) return answer(ERR_WINDOW_HANDLE_REQUIRED);
      slot->j1939Address = data[0];
      slot->addressClaimed = 1;
      slot->addressLost = 0;
      plan.addressCheck = true;
      return data[9] == 0 ? done(1) : none(0);
    }
    case 200:  // remove J1708 filters
      if (!j1708) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (length == 0) return answer(ERR_INVALID_FILTER_LENGTH);
      return filters(false, 1);
    case 201:  // remove J1939 filters
      if (!j1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (!EntriesWhole(length, 7)) return answer(ERR_INVALID_FILTER_LENGTH);
      return filters(false, 7);
    case 202:  // remove kind-4 filters
    case 211:  // kind-4 filters
      if (!kind4) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (!EntriesWhole(length, 2)) return answer(ERR_INVALID_FILTER_LENGTH);
      if (!Kind4EntriesValid(data, length)) return answer(ERR_INVALID_BUFFER);
      return filters(code == 211, 2);
    case 204:  // remove CAN filters
      if (!can) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (!EntriesWhole(length, 9)) return answer(ERR_INVALID_FILTER_LENGTH);
      if (!CanEntriesValid(data, length)) return answer(ERR_INVALID_BUFFER);
      AlignCanEntries(data, length);
      return filters(false, 9);
    case 205:  // statistics
      if (length < kStatisticsLength) return answer(ERR_COMMAND_BUFFER_TOO_SMALL);
      Statistics(data);
      return answer(kOk);
    case 206:  // reset statistics
      ResetStatistics();
      return answer(kOk);
    case 207: {  // protocol information, copied from what the adapter told last
      if (data != nullptr) {
        if (sip) data[0] = block->busStatus;
        if (j1708) std::memcpy(data, block->j1708Info, sizeof block->j1708Info);
        if (j1939) std::memcpy(data, block->j1939Info, sizeof block->j1939Info);
        if (kind4) std::memcpy(data, block->kind4Info, sizeof block->kind4Info);
        if (can) std::memcpy(data, block->canInfo, sizeof block->canInfo);
      }
      return none(0);
    }
    case 208:  // clear protocol information
      if (sip) return answer(ERR_INVALID_PROTOCOL);
      if (j1708) std::memset(block->j1708Info, 0, sizeof block->j1708Info);
      if (j1939) std::memset(block->j1939Info, 0, sizeof block->j1939Info);
      if (kind4) std::memset(block->kind4Info, 0, sizeof block->kind4Info);
      if (can) std::memset(block->canInfo, 0, sizeof block->canInfo);
      return none(0);
    case 209:
      return reply(block->adapterStatus, sizeof block->adapterStatus);
    case 210:
      return reply(&block->busStatus, 1);
    case 214:  // J1939 packetizing
      if (!j1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (data != nullptr && length >= 1) data[0] = 0;
      if (length != 1) {
        plan.answer = ERR_INVALID_COMMAND;  // answered, yet queued without waiting
        return none(0);
      }
      return done(wait);
    case 215:  // request time-out: byte 0 x byte 1 ms, 0 for none
      if (length != 2) return answer(ERR_INVALID_BUFFER);
      requestTimeout_ =
          data[0] * data[1] == 0 ? platform::kInfinite : static_cast<uint32_t>(data[0] * data[1]);
      return answer(kOk);
    case 250:
      if (length < 4) return answer(ERR_COMMAND_BUFFER_TOO_SMALL);
      return reply(block->command250Reply, sizeof block->command250Reply);
    case 251:
      if (length < 10) return answer(ERR_COMMAND_BUFFER_TOO_SMALL);
      return reply(block->command251Reply, sizeof block->command251Reply);
    case 301:
      plan.versionText = true;
      return reply(nullptr, 0);
    case 303: {  // release the claimed J1939 address
      if (!j1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      ScopedLock lock(mapping_.ConxnMutex());
      if (slot->addressClaimed != 1 || slot->addressLost != 0) {
        return answer(ERR_COMMAND_QUEUE_FULL);
      }
      slot->addressClaimed = 0;
      slot->addressLost = 0;
      return none(0);
    }
    case 304: {  // J1939 address
      if (!j1939) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (noByte) return answer(ERR_INVALID_BUFFER);
      ScopedLock lock(mapping_.ConxnMutex());
      slot->j1939Address = data[0];
      return reply(nullptr, 0);
    }
    case 305:
      if (!j1708) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (block->hardwareStatus[1] > 1) return answer(ERR_MULTIPLE_CLIENTS_CONNECTED);
      if (length != 2) return answer(ERR_INVALID_BUFFER);
      return done(wait);
    case 307:
    case 500:
    case 501:
    case 511:
      if (!sip) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      return none(0);
    case 502:  // enter download mode
      if (!sip) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      requestTimeout_ = platform::kInfinite;
      return done(wait);
    case 503:  // one firmware piece
      if (!sip) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      requestTimeout_ = platform::kInfinite;
      if (wait == 1) return done(wait);
      plan.readStatusNow = true;
      return none(0);
    case 512:
      if (!sip) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (length < 16) return answer(ERR_COMMAND_BUFFER_TOO_SMALL);
      return reply(block->command512Reply, sizeof block->command512Reply);
    case 513:  // one boot-code piece, serial port only
      if (!sip) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (!PortNameContains(*block, "COM")) return answer(ERR_BOOT_CODE_NEEDS_SERIAL);
      return none(wait);
    case 514:  // CAN bit timing
      if (!can) return answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      if (length < 2) return answer(ERR_COMMAND_BUFFER_TOO_SMALL);
      std::memset(block->canBitTiming, 0, sizeof block->canBitTiming);
      return reply(block->canBitTiming, sizeof block->canBitTiming);
    case 700:
    case 701:
      return none(0);
    default:
      if (PlanLaterCommand(code, data, length, wait, plan)) return plan;
      return answer(ERR_INVALID_COMMAND);
  }
}

int16_t ClientConnectMgr::RunCommand(ServerRequest& record, int16_t code, uint8_t* data,
                                     uint16_t length, uint8_t wait) {
  ClientSlot* slot = Slot();
  CommandPlan plan = PlanCommand(code, data, length, wait);
  if (!plan.queue) {
    ResetStatus();
    return plan.answer;
  }

  std::unique_lock<std::mutex> waiting(waitMutex_, std::defer_lock);
  const bool waits = plan.mode != WaitMode::None;
  if (waits) {
    waiting.lock();
    if (closing_) return ERR_HARDWARE_NOT_RESPONDING;
    slot->status = 0;
    slot->replyWaiter = 0;
    // A late signal of an earlier, timed-out request must not complete this one.
    commandOkEvent_.Reset();
    if (plan.mode == WaitMode::Reply) slot->replyWaiter = 1;
  } else {
    ResetStatus();
  }

  record.Buffer()[5] = plan.waitFlag;
  const uint32_t queuedAt = platform::TickCount();
  if (plan.length > kMaxPayloadLength) {
    slot->replyWaiter = 0;
    return ERR_MESSAGE_TOO_LONG;  // no request record holds it
  }
  const int16_t queued = plan.queueCode != 0 ? plan.queueCode : code;
  if (!QueueCommand(record, queued, data, plan.length)) {
    slot->replyWaiter = 0;
    return ERR_COMMAND_QUEUE_FULL;
  }

  int16_t answer = plan.answer;
  if (waits) {
    answer = WaitForCompletion(commandOkEvent_);
  } else if (plan.readStatusNow) {
    answer = slot->status;
    slot->status = 0;
  }
  if (plan.addressCheck) {
    // The server reports a failed claim by clearing the claim; give it the time to.
    const uint32_t elapsed = platform::TickCount() - queuedAt;
    if (elapsed < kAddressClaimSettleMs) platform::SleepMs(kAddressClaimSettleMs - elapsed);
    if (answer == kOk && slot->addressClaimed == 0) answer = ERR_ADDRESS_CLAIM_FAILED;
    // The server's report of the refusal is answered here; left in the slot it would end
    // the client's next blocking read.
    if (answer == ERR_ADDRESS_CLAIM_FAILED && slot->status == ERR_ADDRESS_CLAIM_FAILED) {
      slot->status = 0;
    }
  }
  if (answer == kOk && plan.fromTiming != CommandPlan::FromTiming::No) {
    answer = FinishFromTiming(plan, data);
  } else if (answer == kOk && data != nullptr) {
    if (plan.versionText) {
      CopyVersionText(data);
    } else if (plan.copyFrom != nullptr) {
      std::memcpy(data, plan.copyFrom, plan.copyLength);
    }
  }
  return answer;
}

void ClientConnectMgr::CopyVersionText(uint8_t* data) const {
  const uint8_t* v = Block()->adapterStatus;
  char text[kVersionTextSize];
  const int n = std::snprintf(text, sizeof text,
                              "Boot Firmware Version #       : %i.%i\r\n"
                              "Application Firmware Version #: %i.%i\r\n"
                              "Hardware Version #            : %i.%i",
                              v[1], v[2], v[3], v[4], v[5], v[6]);
  if (n > 0) std::memcpy(data, text, static_cast<size_t>(n) + 1);
}

void ClientConnectMgr::Statistics(uint8_t* data) {
  ClientSlot* slot = Slot();
  QueueStats in{};
  QueueStats out{};
  if (inputQueue_) inputQueue_->CopyOwnStats(&in);
  if (outputQueue_) outputQueue_->CopyOwnStats(&out);
  // Message bytes only: without the 4-byte time stamps and the echo bytes.
  const uint32_t perRecord = slot->echoTransmitted ? 5 : 4;
  const uint64_t overhead = static_cast<uint64_t>(in.recordsPut) * perRecord;
  in.bytesPut = in.bytesPut > overhead ? static_cast<uint32_t>(in.bytesPut - overhead) : 0;
  auto put = [](uint8_t* to, const QueueStats& s) {
    const uint32_t words[8] = {s.reserved,    s.recordsQueued,   s.recordsQueuedPeak,
                               s.bytesQueued, s.bytesQueuedPeak, s.putsRefused,
                               s.recordsPut,  s.bytesPut};
    for (int i = 0; i < 8; ++i) PutU32(to + 4 * i, words[i]);
  };
  put(data, in);
  put(data + 32, out);
  PutU32(data + 64, platform::TickCount() - statsBaseTime_);
}

void ClientConnectMgr::ResetStatistics() {
  // Empties "ZEL_OutBuf" for every client and this client's input queue.
  if (outputQueue_) outputQueue_->ResetOwnStats();
  if (inputQueue_) inputQueue_->ResetOwnStats();
  statsBaseTime_ = platform::TickCount();
}

}  // namespace zel
