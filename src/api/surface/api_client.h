#pragma once
// ApiClient: the library's object for one RP1210 client, from the start of a connect attempt
// until the client is disconnected and its client-table entry released. It owns the client's
// ClientConnectMgr and turns each exported operation into that connection client's requests:
// it enforces the client's state (connected, disconnect started), the protocol length limits
// of a transmitted message, the buffer-size rules of a connect, and the order of requests of
// a connect and a disconnect. No lock of its own: the connection client guards what is shared.

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/runtime/client_connect_mgr.h"
#include "platform/window_messages.h"

namespace zel {

// Buffer sizes of a connect are raised to this minimum; above kMaxBufferSize they are refused.
constexpr int32_t kMinBufferSize = 8000;
constexpr int32_t kMaxBufferSize = 128000;

struct ConnectParams {
  platform::WindowHandle window = 0;      // 0: no window notifications
  const char* messageName = nullptr;      // window-message name of received messages
  const char* errorName = nullptr;        // window-message name of errors
  int32_t protocolKind = 0;               // ProtocolKind
  int32_t transmitBufferSize = 0;         // raised to 8000; transmit-side limit is twice it
  int32_t receiveBufferSize = 0;          // raised to 8000; the input queue is 16 times it
  const char* portEntry = nullptr;        // "COM1", "COM3,57600", "LPT1,0x378"
  bool appPacketizing = false;            // J1939: the application packetizes
  bool j1708Compatibility = false;        // J1708: raw mode
  const uint8_t* canBitTiming = nullptr;  // CAN: the two bit-timing bytes, else null
  bool iso15765 = false;                  // "ISO15765": a client kind of the CAN link
};

class ApiClient {
 public:
  ApiClient() = default;
  // Disconnects a client that is still connected, then releases the connection client.
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Starts the server when needed and connects. Answers the client index 0..15, or 255 with
  // the reason in `status` (130 already connected, 131 no free slot, 133 buffer size or no
  // memory, a compatibility or connect-request code). A failure leaves nothing claimed.
  uint8_t Connect(const ConnectParams& params, int16_t& status);
  // Disconnect request, then the client's teardown: 0, 129 (no connection client) or the
  // request's error, which leaves the client connected with its disconnect started. Always
  // takes at least 100 ms.
  int16_t Disconnect();
  // The disconnect of the library's unload: as Disconnect, without the pause after it (the
  // process is ending), and a client whose disconnect failed is released all the same.
  void DisconnectAtUnload();
  // 129, 142 (disconnect started), 211 (protocol length limit), 200 (negative length, or no
  // buffer), 137 (queue full), the notification id of a notified send, or the send request's
  // answer. A notified send needs a window: RP1210_SendMessage refuses one without (158)
  // before it gets here.
  int16_t SendMessage(const uint8_t* message, int32_t length, bool notify, bool block);
  // Bytes delivered, 0 when none waits, or a negated code (-129, -142, ...).
  int16_t ReadMessage(uint8_t* buffer, uint16_t size, bool block);
  // 702 writes the information report (answers 0), 300 downloads firmware, any other number
  // goes to the command table; a successful 0 (reset) disconnects the client.
  int16_t SendCommand(int16_t command, uint8_t* buffer, uint16_t size);
  // The 16 hardware-status bytes, refreshed from the adapter's status first.
  int16_t GetHardwareStatus(uint8_t* buffer, uint16_t size);

  // True between a successful Connect and a successful Disconnect (or reset).
  bool IsConnected() const { return clientIndex_ != kNotConnected && connMgr_ != nullptr; }
  bool HasWindow() const { return hasWindow_; }
  int32_t ProtocolKind() const { return protocolKind_; }
  bool IsIso15765() const { return iso15765_; }
  uint8_t ClientIndex() const { return clientIndex_; }
  ClientConnectMgr* ConnMgr() const { return connMgr_.get(); }

  // The last error an exported function answered for this client, with its sub-code (the
  // command number of a refused command; -1 when there is none), for RP1210_GetLastErrorMsg.
  void RecordError(int16_t code, int32_t subCode) {
    lastSubCode_.store(subCode);
    lastError_.store(code);
  }
  int16_t LastError() const { return lastError_.load(); }
  int32_t LastSubCode() const { return lastSubCode_.load(); }

 private:
  static constexpr uint8_t kNotConnected = 0xFF;
  // Larger than the longest reply of any command (the version text).
  static constexpr uint16_t kCommandScratchSize = 512;

  // Any command of the command table, through a buffer large enough for every reply.
  int16_t RunCommand(int16_t command, uint8_t* buffer, uint16_t size);
  // After a failed connect step: detach request, connection client released.
  void GiveUp();
  // Disconnect without the pause after it.
  int16_t DisconnectRequest();

  bool hasWindow_ = false;
  uint8_t clientIndex_ = kNotConnected;
  std::unique_ptr<ClientConnectMgr> connMgr_;
  int32_t protocolKind_ = 0;
  bool iso15765_ = false;
  bool closing_ = false;
  std::atomic<int16_t> lastError_{0};
  std::atomic<int32_t> lastSubCode_{-1};
};

}  // namespace zel
