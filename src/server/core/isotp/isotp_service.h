#pragma once
// IsoTpService: the server's ISO-TP engine for every "ISO15765" client, where an adapter's
// firmware would run it. One IsoTpChannel per such client; this class gives them the bus
// (CAN frames out through the controller, with their transmit confirmations back), a clock
// and an own thread for time-outs and separation times, and delivers their indications to
// the clients' input queues. Long messages travel between library and server in pieces
// (common/iso15765.h): sends are put together here, indications are cut here.
//
// Threads: Send, Command, Open and Close run on the dispatcher's thread; OnCanFrame and
// OnConfirmed on the port's receiving thread; time-outs on the service's own thread. One
// mutex serialises them all; a First Frame is answered with its Flow Control on the
// receiving thread, at once.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ipc/connection_block.h"
#include "ipc/server_request.h"
#include "platform/thread.h"
#include "server/core/isotp/isotp_channel.h"
#include "server/core/server_connect_mgr.h"

namespace zel {

class IsoTpService {
 public:
  // Puts `frame` of client i on the link so that its transmit confirmation comes back to
  // OnConfirmed(i, tag); false when the link refused it.
  using FrameSender = std::function<bool(uint8_t i, const isotp::CanFrame& frame, uint32_t tag)>;

  IsoTpService(ServerConnectMgr& connMgr, FrameSender sender);
  // Stops the thread.
  ~IsoTpService();
  // Ends the thread (time-outs stop); calls from other threads still work. Idempotent.
  void Stop();
  IsoTpService(const IsoTpService&) = delete;
  IsoTpService& operator=(const IsoTpService&) = delete;

  // Client i connected "ISO15765" / left: its channel is made afresh / dropped.
  void Open(uint8_t i);
  void Close(uint8_t i);
  bool IsOpen(uint8_t i);
  // A send record (code 103) of client i: a whole message or one of its pieces.
  void Send(uint8_t i, const ServerRequest& request);
  // The ISO15765 commands (3, 9, 17, 34, 35) of client i: true when `c` is one of them, with
  // its result in `status`.
  bool Command(uint8_t i, int16_t c, const uint8_t* data, int32_t length, int16_t& status);
  // A CAN frame from the bus: given to every open channel.
  void OnCanFrame(const isotp::CanFrame& frame);
  // The adapter confirmed a frame sent for client i with `tag`.
  void OnConfirmed(uint8_t i, uint32_t tag);

  // Tags of frames sent for a channel: its data frames, whose confirmation it waits for,
  // and its own Flow Controls.
  static constexpr uint32_t kTagData = 0;
  static constexpr uint32_t kTagFlowControl = 1;

 private:
  struct Client;
  class Output;

  static isotp::Micros Now();
  void Run();
  void DeliverIndication(uint8_t i, uint8_t indication, const isotp::Address& address,
                         const uint8_t* data, uint32_t length, bool echo);

  ServerConnectMgr& connMgr_;
  FrameSender sender_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::unique_ptr<Client> clients_[kMaxClients];
  platform::Thread thread_;
};

}  // namespace zel
