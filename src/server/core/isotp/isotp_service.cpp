/*
 * Runs one IsoTpChannel per open client behind a single mutex. Send stitches pieced send records
 * into a whole message before handing it to the channel, Command maps the RP1210 ISO15765 commands
 * onto the channel's tables, and OnCanFrame and OnConfirmed feed bus events in. Run sleeps until
 * the earliest channel deadline and then calls OnTime on every channel. Channels answer through
 * short-lived Output objects that route frames to sender_, finished sends to connMgr_ and
 * indications to DeliverIndication, which builds the client's message and cuts it into records.
 */
#include "server/core/isotp/isotp_service.h"

#include <chrono>
#include <cstring>

#include "common/bytes.h"
#include "common/iso15765.h"
#include "common/result_codes.h"
#include "ipc/shared_field.h"
#include "platform/clock.h"
#include "zel/rp1210a.h"

namespace zel {

using isotp::Micros;

struct IsoTpService::Client {
  isotp::IsoTpChannel channel;
  // A message that arrives in pieces is put together here.
  uint8_t staging[iso15765::kMaxMessageSize] = {};
  uint32_t staged = 0;
  // True from a First piece until the Last piece or a whole message ends it; More pieces arriving
  // while false are dropped.
  bool staging_ = false;
  bool broken = false;  // a piece did not fit: the message ends in N_ERROR
};

// Bound to one client index and built on the stack for each call into a channel, so its callbacks
// always run with mutex_ held by the caller.
class IsoTpService::Output final : public isotp::ChannelOutput {
 public:
  Output(IsoTpService& service, uint8_t i) : service_(service), i_(i) {}
  bool SendFrame(const isotp::CanFrame& frame, bool flowControl) override {
    // The tag decides later in OnConfirmed which confirmations reach the channel: only kTagData
    // ones do.
    return service_.sender_(i_, frame, flowControl ? kTagFlowControl : kTagData);
  }
  void Indicate(uint8_t indication, const isotp::Address& address, const uint8_t* data,
                uint32_t length, bool echo) override {
    service_.DeliverIndication(i_, indication, address, data, length, echo);
  }
  void SendFinished(uint32_t notifyId) override {
    service_.connMgr_.Notify(NotifyKind::kTransmitDone, i_, notifyId);
  }

 private:
  IsoTpService& service_;
  uint8_t i_;
};

IsoTpService::IsoTpService(ServerConnectMgr& connMgr, FrameSender sender)
    : connMgr_(connMgr), sender_(std::move(sender)) {
  thread_.Start([this] { Run(); }, platform::ThreadPriority::kHighest);
}

IsoTpService::~IsoTpService() { Stop(); }

void IsoTpService::Stop() {
  if (!thread_.Started()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so Run, which tests stop_ while holding it, cannot miss it between its
    // check and its wait.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.Join(platform::kInfinite);
}

Micros IsoTpService::Now() {
  return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

void IsoTpService::Open(uint8_t i) {
  if (i >= kMaxClients) return;
  std::lock_guard lock(mutex_);
  // Replaces any channel already in the slot, so a reopened client starts with no entries, filters
  // or sessions.
  clients_[i] = std::make_unique<Client>();
}

void IsoTpService::Close(uint8_t i) {
  if (i >= kMaxClients) return;
  std::lock_guard lock(mutex_);
  clients_[i].reset();
}

bool IsoTpService::IsOpen(uint8_t i) {
  if (i >= kMaxClients) return false;
  std::lock_guard lock(mutex_);
  return clients_[i] != nullptr;
}

void IsoTpService::Send(uint8_t i, const ServerRequest& request) {
  if (i >= kMaxClients) return;
  std::unique_lock lock(mutex_);
  Client* client = clients_[i].get();
  if (client == nullptr) return;
  const uint8_t piece = request.Piece();
  const uint8_t* payload = request.Payload();
  const uint32_t length = request.PayloadLength();
  // A piece that would overflow staging is not copied and only marks the message broken; staged
  // stays where it was.
  auto append = [client](const uint8_t* data, uint32_t n) {
    if (client->staged + n > sizeof client->staging) {
      client->broken = true;
      return;
    }
    std::memcpy(client->staging + client->staged, data, n);
    client->staged += n;
  };
  if (piece == iso15765::kPieceFirst) {
    client->staged = 0;
    client->broken = false;
    client->staging_ = true;
    append(payload, length);
    return;
  }
  if (piece == iso15765::kPieceMore) {
    if (client->staging_) append(payload, length);
    return;
  }
  Output out(*this, i);
  if (piece == iso15765::kPieceLast && !client->staging_) {
    // The end of a message whose beginning never came: it ends in N_ERROR.
    client->channel.Send(payload, iso15765::kMaxMessageSize + 1, request.Parameter(), out, Now());
  } else if (piece == iso15765::kPieceLast) {
    append(payload, length);
    client->staging_ = false;
    // A message that did not fit is handed on as too long: it ends in N_ERROR.
    const uint32_t total = client->broken ? iso15765::kMaxMessageSize + 1 : client->staged;
    client->channel.Send(client->staging, total, request.Parameter(), out, Now());
  } else {
    // A whole message abandons any message still being staged.
    client->staging_ = false;
    client->channel.Send(payload, length, request.Parameter(), out, Now());
  }
  // Notified after unlocking, so Run can take the mutex at once and pick up any deadline the send
  // set.
  lock.unlock();
  wake_.notify_all();
}

bool IsoTpService::Command(uint8_t i, int16_t c, const uint8_t* data, int32_t length,
                           int16_t& status) {
  if (i >= kMaxClients) return false;
  std::unique_lock lock(mutex_);
  Client* client = clients_[i].get();
  if (client == nullptr) return false;
  // A negative length or null data is handed on as an empty table.
  const uint32_t n = length > 0 && data != nullptr ? static_cast<uint32_t>(length) : 0;
  status = kOk;
  Output out(*this, i);
  switch (c) {
    case RP1210_Set_All_Filters_States_to_Pass:
      client->channel.SetPassAll();
      break;
    case RP1210_Set_All_Filters_States_to_Discard:
      client->channel.SetDiscardAll();
      break;
    case RP1210_Set_Message_Filtering_For_ISO15765:
      status = client->channel.AddFilters(data, n);
      break;
    case RP1210_Set_ISO15765_Flow_Control:
      status = client->channel.AddFlowControls(data, n);
      break;
    case RP1210_Clear_ISO15765_Flow_Control:
      client->channel.ClearFlowControls(out);
      break;
    // Not an ISO15765 command: false lets the caller handle it, and no wake-up is sent.
    default:
      return false;
  }
  lock.unlock();
  wake_.notify_all();
  return true;
}

void IsoTpService::OnCanFrame(const isotp::CanFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    const Micros now = Now();
    for (int j = 0; j < kMaxClients; ++j) {
      if (!clients_[j]) continue;
      Output out(*this, static_cast<uint8_t>(j));
      clients_[j]->channel.OnFrame(frame, out, now);
    }
  }
  wake_.notify_all();
}

void IsoTpService::OnConfirmed(uint8_t i, uint32_t tag) {
  // Confirmations of the channel's own Flow Controls stop here, as the channel waits only on its
  // data frames.
  if (i >= kMaxClients || tag != kTagData) return;
  {
    std::lock_guard lock(mutex_);
    if (!clients_[i]) return;
    Output out(*this, i);
    clients_[i]->channel.OnConfirmed(out, Now());
  }
  wake_.notify_all();
}

void IsoTpService::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The earliest nonzero NextDeadline over all open clients; 0 means no channel is timing
    // anything.
    Micros next = 0;
    for (const auto& client : clients_) {
      if (!client) continue;
      const Micros at = client->channel.NextDeadline();
      if (at != 0 && (next == 0 || at < next)) next = at;
    }
    if (next == 0) {
      // With no deadline only a new event can create one, so this sleeps until notified.
      wake_.wait(lock);
    } else {
      const Micros now = Now();
      // A deadline already past skips the wait; any wake, by time-out, notify or spuriously, leads
      // to one OnTime pass over every open channel.
      if (next > now) wake_.wait_for(lock, std::chrono::microseconds(next - now));
    }
    if (stop_) break;
    const Micros now = Now();
    for (int j = 0; j < kMaxClients; ++j) {
      if (!clients_[j]) continue;
      Output out(*this, static_cast<uint8_t>(j));
      clients_[j]->channel.OnTime(out, now);
    }
  }
}

void IsoTpService::DeliverIndication(uint8_t i, uint8_t indication, const isotp::Address& address,
                                     const uint8_t* data, uint32_t length, bool echo) {
  const ClientSlot* slot = connMgr_.Slot(i);
  // Nothing is built for a missing client or one with receiving off, and an echo is dropped unless
  // echo is enabled.
  if (slot == nullptr || LoadShared(slot->receiveEnabled) != 1) return;
  const bool echoOn = LoadShared(slot->echoTransmitted) == 1;
  if (echo && !echoOn) return;

  // The message as the client reads it: time stamp, echo byte, indication, header, data.
  static thread_local uint8_t message[iso15765::kMaxMessageSize + 8];
  uint32_t n = 0;
  PutU32Be(message, platform::TickCount() - LoadShared(slot->connectTime));
  n += kTimeStampSize;
  // The echo byte exists only when the client enabled echo, so every later field shifts by one
  // with that setting.
  if (echoOn) message[n++] = echo ? 1 : 0;
  message[n++] = indication;
  message[n++] = address.type;
  PutU32Be(message + n, address.id);
  n += 4;
  message[n++] = address.ext;
  // Data beyond kMaxDataLength is cut off.
  if (length > iso15765::kMaxDataLength) length = iso15765::kMaxDataLength;
  if (length != 0) std::memcpy(message + n, data, length);
  n += length;

  // Records of at most 1988 payload bytes: a piece byte, then the next part of the message.
  constexpr uint32_t kPart = kMaxPayloadLength - 1;
  bool firstWasEmpty = false;
  for (uint32_t at = 0, index = 0; at < n; at += kPart, ++index) {
    // Example: n = 4000 with kPart 1988 gives parts of 1988, 1988 and 24 bytes, marked First, More
    // and Last; n of at most 1988 gives one Whole record.
    const uint32_t part = n - at < kPart ? n - at : kPart;
    const bool last = at + part >= n;
    uint8_t payload[kMaxPayloadLength];
    payload[0] = index == 0 ? (last ? iso15765::kPieceWhole : iso15765::kPieceFirst)
                            : (last ? iso15765::kPieceLast : iso15765::kPieceMore);
    std::memcpy(payload + 1, message + at, part);
    ServerRequest record;
    record.Build(0, i, 0, 0, payload, static_cast<uint16_t>(part + 1));
    bool wasEmpty = false;
    // Once the client's queue refuses a record the rest of the message is dropped, yet the
    // notification below still goes out.
    if (!connMgr_.DeliverRecord(i, record.Data(), &wasEmpty)) break;
    if (index == 0) firstWasEmpty = wasEmpty;
  }
  // kQueueWasEmpty is reported only when the first record went into an empty queue.
  connMgr_.Notify(NotifyKind::kMessageQueued, i, firstWasEmpty ? kQueueWasEmpty : 0);
}

}  // namespace zel
