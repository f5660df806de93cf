#include "api/surface/api_client.h"

#include <cstring>
#include <string>

#include "api/runtime/firmware_download.h"
#include "api/surface/information_report.h"
#include "api/surface/server_launch.h"
#include "common/iso15765.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "platform/clock.h"

namespace zel {
namespace {

constexpr int16_t kNoSuchCommand = -1;  // a command number no command table knows

constexpr uint16_t kHardwareStatusSize = sizeof(ConnectionBlock::hardwareStatus);

// Longest message a protocol takes, by its kind and (CAN) its identifier form.
bool ExceedsProtocolLimit(int32_t kind, bool iso15765, const uint8_t* message, int32_t length) {
  if (iso15765) return length > static_cast<int32_t>(iso15765::kMaxMessageSize);
  if (kind == kind::kCan) {
    const bool extended = length > 0 && message != nullptr && message[0] == 1;
    return length > (extended ? 13 : 11);
  }
  if (kind == kind::kJ1939) return length > 1791;
  if (kind == kind::kJ1708) return length > 513;
  return false;
}

}  // namespace

ApiClient::~ApiClient() {
  if (clientIndex_ != kNotConnected) Disconnect();
  connMgr_.reset();
  clientIndex_ = kNotConnected;
}

void ApiClient::GiveUp() {
  connMgr_->Request(request::kDetach, nullptr, 0, 0, 0);
  connMgr_.reset();
}

uint8_t ApiClient::Connect(const ConnectParams& params, int16_t& status) {
  const int32_t kind = params.protocolKind;
  uint8_t option = 0;
  if (kind == kind::kJ1708) option = params.j1708Compatibility ? 1 : 0;
  if (kind == kind::kJ1939) option = params.appPacketizing ? 1 : 0;

  status = EnsureServer(connMgr_);
  if (status != 0) return kNotConnected;
  status = 0;
  if (clientIndex_ != kNotConnected) {
    status = ERR_CLIENT_ALREADY_CONNECTED;
    return kNotConnected;
  }
  clientIndex_ = connMgr_->ClaimSlot();
  if (clientIndex_ == kNotConnected) {
    GiveUp();
    status = ERR_CLIENT_AREA_FULL;
    return kNotConnected;
  }

  int64_t transmitSize = params.transmitBufferSize;
  int64_t receiveSize = params.receiveBufferSize;
  if (transmitSize < kMinBufferSize) transmitSize = kMinBufferSize;
  if (receiveSize < kMinBufferSize) receiveSize = kMinBufferSize;
  if (transmitSize > kMaxBufferSize || receiveSize > kMaxBufferSize) status = ERR_NOT_ENOUGH_MEMORY;
  if (status == 0) {
    status = static_cast<int16_t>(
        connMgr_->Connect(kind, option, static_cast<uint32_t>(transmitSize * 2),
                          static_cast<uint32_t>(receiveSize * 16), params.portEntry,
                          params.iso15765 ? kLinkClientIso15765 : 0));
  }
  if (status != 0) {
    connMgr_->ReleaseSlot(clientIndex_);
    clientIndex_ = kNotConnected;
    GiveUp();
    return kNotConnected;
  }

  protocolKind_ = kind;
  iso15765_ = params.iso15765;
  if (params.window != 0) {
    connMgr_->RegisterNotifications(params.messageName, params.errorName, params.window);
    hasWindow_ = true;
  }

  uint8_t timing[2] = {};
  const bool withTiming = params.canBitTiming != nullptr;
  if (withTiming) {
    timing[0] = params.canBitTiming[0];
    timing[1] = params.canBitTiming[1];
  }
  status =
      connMgr_->Request(request::kConnect, withTiming ? timing : nullptr, withTiming ? 2 : 0, 1, 0);
  if (status != 0) {
    clientIndex_ = kNotConnected;
    protocolKind_ = 0;
    hasWindow_ = false;
    connMgr_->Detach();
    GiveUp();
    return kNotConnected;
  }

  // Follow-up requests: their answers never fail the connect.
  if (kind == kind::kJ1939 && params.appPacketizing) {
    uint8_t on = 1;
    status = connMgr_->Request(RP1210_Set_J1939_Packetizing, &on, 1, 1, 0);
  }
  if (kind == kind::kCan) {
    uint8_t scratch[4] = {};
    status = connMgr_->Request(RP1210_Get_Serial_Number, scratch, 4, 1, 0);
    status = connMgr_->Request(RP1210_Get_CAN_Bit_Timing, scratch, 2, 1, 0);
  }
  uint8_t hardwareStatus[kHardwareStatusSize];
  status = GetHardwareStatus(hardwareStatus, sizeof hardwareStatus);

  platform::SleepMs(50);
  closing_ = false;
  return clientIndex_;
}

int16_t ApiClient::Disconnect() {
  const int16_t result = DisconnectRequest();
  platform::SleepMs(100);
  return result;
}

void ApiClient::DisconnectAtUnload() {
  if (DisconnectRequest() == 0 || !connMgr_) return;
  // The server did not take the disconnect: the client lets go of its slot all the same and
  // counts itself out; the server frees what it still holds once it sees the slot gone.
  connMgr_->Detach();
  connMgr_->Request(request::kDetach, nullptr, 0, 0, 0);
  clientIndex_ = kNotConnected;
  protocolKind_ = 0;
  hasWindow_ = false;
  connMgr_.reset();
}

int16_t ApiClient::DisconnectRequest() {
  int16_t result = ERR_INVALID_CLIENT_ID;
  if (connMgr_) {
    closing_ = true;
    result = connMgr_->Request(request::kDisconnect, nullptr, 0, 1, 0);
    const bool serverGone = result != 0 && (connMgr_->ServerGone() || connMgr_->SlotLost());
    if (serverGone) result = 0;
    if (result == 0) {
      connMgr_->Detach();
      // The server died: nothing was left to ask of it. The client has let go of its slot
      // and counts itself out with a detach that the next server takes.
      if (serverGone) connMgr_->Request(request::kDetach, nullptr, 0, 0, 0);
      clientIndex_ = kNotConnected;
      protocolKind_ = 0;
      iso15765_ = false;
      hasWindow_ = false;
      connMgr_.reset();
    }
  }
  return result;
}

int16_t ApiClient::SendMessage(const uint8_t* message, int32_t length, bool notify, bool block) {
  if (!IsConnected()) return ERR_INVALID_CLIENT_ID;
  if (closing_) return ERR_HARDWARE_NOT_RESPONDING;
  // A client with a window never blocks on a send.
  if (!notify && block && hasWindow_) block = false;
  if (ExceedsProtocolLimit(protocolKind_, iso15765_, message, length)) {
    return ERR_DATA_LENGTH_EXCEEDED;
  }
  // A negative size, or bytes promised from no buffer, would be read out of range.
  if (length < 0 || (message == nullptr && length > 0)) return ERR_INVALID_BUFFER;
  // An ISO15765 message has its 6-byte header and a CAN type the engine knows.
  if (iso15765_ && (length < static_cast<int32_t>(iso15765::kHeaderSize) ||
                    !iso15765::IsValidType(message[0]))) {
    return ERR_INVALID_BUFFER;
  }
  const int16_t result =
      connMgr_->Request(request::kSend, const_cast<uint8_t*>(message),
                        static_cast<uint16_t>(length), (notify || block) ? 1 : 0, block ? 1 : 0);
  return result == ERR_COMMAND_QUEUE_FULL ? int16_t{ERR_TX_QUEUE_FULL} : result;
}

int16_t ApiClient::ReadMessage(uint8_t* buffer, uint16_t size, bool block) {
  if (!IsConnected()) return -ERR_INVALID_CLIENT_ID;
  if (closing_) return -ERR_HARDWARE_NOT_RESPONDING;
  return connMgr_->ReadMessage(buffer, size, block ? 1 : 0);
}

int16_t ApiClient::SendCommand(int16_t command, uint8_t* buffer, uint16_t size) {
  if (!IsConnected()) return ERR_INVALID_CLIENT_ID;
  if (closing_) return ERR_HARDWARE_NOT_RESPONDING;
  int16_t result = 0;
  if (command == RP1210_Write_Information_Report) {
    // A caller that gives a buffer also gets the text itself (cut to fit, terminated): the
    // file name may meanwhile name something else.
    std::string text;
    const bool wanted = buffer != nullptr && size > 0;
    WriteInformationReport(*connMgr_, protocolKind_, kReportFileName, wanted ? &text : nullptr);
    if (wanted) {
      const size_t n = text.size() < size ? text.size() : size - 1u;
      std::memcpy(buffer, text.data(), n);
      buffer[n] = 0;
    }
  } else if (command == RP1210_Firmware_Download) {
    result =
        FirmwareDownload(*connMgr_).Run(reinterpret_cast<const FirmwareDownloadParams*>(buffer));
  } else {
    result = RunCommand(command, buffer, size);
  }
  if (command == RP1210_Reset_Device && result == 0) Disconnect();
  return result;
}

int16_t ApiClient::RunCommand(int16_t command, uint8_t* buffer, uint16_t size) {
  if (buffer == nullptr) size = 0;
  // 101-106 name the library's requests to the server (connect, disconnect, send, status,
  // detach), never commands: as command numbers they go the way of any unknown one.
  if (request::IsRequestCode(command)) command = kNoSuchCommand;
  // Some replies (adapter status, protocol information, the version text) have a fixed
  // length whatever the caller's size: they are made in a buffer that holds any of them, and
  // the caller gets what fits in its own.
  if (size >= kCommandScratchSize) return connMgr_->Request(command, buffer, size, 1, 0);
  uint8_t scratch[kCommandScratchSize] = {};
  if (size > 0) std::memcpy(scratch, buffer, size);
  const int16_t result = connMgr_->Request(command, scratch, size, 1, 0);
  if (size > 0) std::memcpy(buffer, scratch, size);
  return result;
}

int16_t ApiClient::GetHardwareStatus(uint8_t* buffer, uint16_t size) {
  if (!IsConnected()) return ERR_INVALID_CLIENT_ID;
  if (closing_) return ERR_HARDWARE_NOT_RESPONDING;
  uint8_t busStatus[1] = {};
  uint8_t adapterStatus[7] = {};
  connMgr_->Request(RP1210_Get_Bus_Status, busStatus, sizeof busStatus, 0, 0);
  connMgr_->Request(RP1210_Get_Adapter_Status, adapterStatus, sizeof adapterStatus, 0, 0);
  // The status is always 16 bytes; a smaller buffer gets the bytes that fit.
  uint8_t status[kHardwareStatusSize] = {};
  const int16_t result = connMgr_->Request(request::kHardwareStatus, status, size, 1, 0);
  if (buffer != nullptr) {
    std::memcpy(buffer, status, size < kHardwareStatusSize ? size : kHardwareStatusSize);
  }
  return result;
}

}  // namespace zel
