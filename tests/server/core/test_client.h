#pragma once
// TestClient: a client of zelserv written on src/ipc, behaving as the API library's
// connection client will: it attaches to the connection block (attach count +1), claims a
// client index, opens its queues and events, applies the protocol rules, fills its slot,
// places requests in "CmdBufferZEL" / "ZEL_OutBuf" and waits for the server's events, keeps
// its filters and modes in its slot, reads its input queue, and follows the adapter link
// with a notification thread (flips its link state on "ZEL_ConnectEvent1%2.2d" and
// acknowledges on "ZEL_ConnectEvent2%2.2d").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connection_block.h"
#include "ipc/connection_block_mapping.h"
#include "ipc/shared_queue.h"
#include "ipc/stats_queues.h"
#include "platform/event.h"

namespace zel::test {

struct ConnectOptions {
  int32_t kind = 3;
  uint8_t flag = 0;  // J1708 raw flag / J1939 packetizing flag
  std::string portName = "COM1";
  uint32_t inputQueueSize = 16 * 8000;
  uint32_t outputLimit = 2 * 8000;
  std::vector<uint8_t> parameters;  // CAN bit timing
};

using Bytes = std::vector<uint8_t>;

enum class WaitMode { kDone, kReply, kNone };
enum class SendMode { kPlain, kBlocking, kNotified };

constexpr uint32_t kRequestTimeoutMs = 10000;
constexpr int16_t kLinkDownState = 142;

class TestClient {
 public:
  TestClient();
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Attached() const { return mapping_.IsOpen(); }
  // Claims an index and connects (request 101). Answers the connect status; on failure the
  // client is released again and a detach (106) is queued, as the library does.
  uint16_t Connect(const ConnectOptions& options);
  // Request 102, then the client's own release. Answers the request's status.
  uint16_t Disconnect();
  // Queues a bare detach request (106).
  void SendDetach();

  // Any request with the library's completion protocol; answers status, 213 on time-out,
  // 222 when the queue refused it.
  uint16_t Request(int16_t code, const void* data, uint16_t length, WaitMode mode,
                   uint32_t timeoutMs = kRequestTimeoutMs);
  uint16_t Command(int16_t number, const void* data = nullptr, uint16_t length = 0,
                   WaitMode mode = WaitMode::kDone, uint32_t timeoutMs = kRequestTimeoutMs);
  // A send through "ZEL_OutBuf": Plain answers 0 once queued; Blocking waits for the
  // transmission (answers status); Notified answers the notification id (needs a window).
  int32_t Send(const void* message, uint16_t length, SendMode mode = SendMode::kPlain,
               uint32_t timeoutMs = kRequestTimeoutMs);
  // As ReadMessage: bytes read, 0 when nothing waits (non-blocking), -141, -142, -213 or
  // -status.
  int32_t Read(uint8_t* buffer, uint16_t size, bool block, uint32_t timeoutMs = kRequestTimeoutMs);

  // Filter and mode commands: the slot change the library makes, then the command.
  uint16_t SetAllFiltersPass();
  uint16_t SetAllFiltersDiscard();
  // Adds entries of `entrySize` bytes; queues command 7/4/211/5 with the new ones only.
  uint16_t AddFilters(const std::vector<uint8_t>& entries, uint32_t entrySize);
  void SetEcho(uint8_t on);
  uint16_t SetMessageReceive(uint8_t on);
  // Registers a notification window and the two message names (last registration wins).
  void RegisterNotifications(const char* messageName, const char* errorName, uint32_t window);

  uint8_t Index() const { return clientIndex_; }
  ClientSlot& Slot();
  ConnectionBlock& Block() { return *mapping_.Block(); }
  int16_t LinkState() const { return linkState_.load(); }
  // Signals of the adapter link this client has seen.
  uint32_t LinkChanges() const { return linkChanges_.load(); }
  // Stops answering link changes (the server then waits 1000 ms for each).
  void SetAcknowledgeLinkChanges(bool on) { acknowledge_.store(on); }
  InputQueue* Input() { return inputQueue_.get(); }

 private:
  void Release();
  void StartNotificationThread();
  void StopNotificationThread();

  ConnectionBlockMapping mapping_;
  CommandQueue commandQueue_;
  std::unique_ptr<OutputQueue> outputQueue_;
  std::unique_ptr<InputQueue> inputQueue_;
  uint8_t clientIndex_ = kFreeClientIndex;
  int32_t kind_ = 0;
  uint32_t windowHandle_ = 0;
  uint32_t inputQueueSize_ = 0;
  platform::Event sendOk_, readOk_, commandOk_, connect1_, connect2_, stop_;
  std::thread notifyThread_;
  std::atomic<int16_t> linkState_{kLinkDownState};
  std::atomic<uint32_t> linkChanges_{0};
  std::atomic<bool> acknowledge_{true};
};

}  // namespace zel::test
