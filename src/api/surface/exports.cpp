// The exported RP1210A functions: argument checks in their fixed order (the first failing
// check decides the result), the connect algorithm that tries the configured ports one after
// the other, and the message-window extension. Everything behind a check is the ApiClient's.

#include <cstdint>
#include <cstring>
#include <new>

#include "api/runtime/connection_speed.h"
#include "api/surface/api_client.h"
#include "api/surface/client_table.h"
#include "api/surface/error_texts.h"
#include "api/surface/ini_config.h"
#include "api/surface/later_functions.h"
#include "api/surface/message_windows.h"
#include "api/surface/protocol_string.h"
#include "common/protocol_kind.h"
#include "platform/clock.h"
#include "platform/os_version.h"
#include "platform/window_messages.h"
#include "zel/rp1210a.h"

namespace zel {
namespace {

constexpr uint32_t kConnectEntryWaitMs = 750;
constexpr uint32_t kFirmwareCheckWaitMs = 100;
constexpr uint32_t kFailedPortWaitMs = 1000;

// Window handles: a 32-bit message-window handle on Linux, an HWND on Windows.
[[maybe_unused]] platform::WindowHandle ToWindowHandle(uint32_t window) { return window; }
[[maybe_unused]] platform::WindowHandle ToWindowHandle(const void* window) {
  return static_cast<platform::WindowHandle>(reinterpret_cast<uintptr_t>(window));
}

// Windows NT family, or a 9x system other than the first Windows 95 releases.
bool PlatformSupported() {
  const platform::OsVersion version = platform::GetOsVersion();
  if (!version.IsWin9xFamily()) return true;
  if (version.major >= 4 && version.minor > 0) return true;
  if (version.major == 4 && version.minor == 0) {
    return static_cast<signed char>(version.servicePack[1]) >= 0x42;
  }
  return false;
}

// A one-digit version number from FirmWareVersion; a non-digit counts as 0.
int8_t VersionDigit(char c) { return c >= '0' && c <= '9' ? static_cast<int8_t>(c - '0') : 0; }

// The first client connected anywhere checks that the adapter's application firmware has
// the major version of FirmWareVersion and a minor version not above it: 0, 443, or the
// error of the adapter-status command.
int16_t CheckFirmwareVersion(ApiClient& client, const char* firmwareVersion) {
  platform::SleepMs(kFirmwareCheckWaitMs);
  if (client.ProtocolKind() == kind::kSip) return 0;
  uint8_t reply[9] = {};
  const int16_t result = client.SendCommand(RP1210_Get_Adapter_Status, reply, sizeof reply);
  if (result != 0) return result;
  const int8_t major = VersionDigit(firmwareVersion[0]);
  const int8_t minor = VersionDigit(firmwareVersion[2]);  // the text's buffer is zero-filled
  const auto adapterMajor = static_cast<int8_t>(reply[3]);
  const auto adapterMinor = static_cast<int8_t>(reply[4]);
  return adapterMajor == major && adapterMinor <= minor ? 0 : ERR_FIRMWARE_INCOMPATIBLE;
}

// A CAN link is shared by every CAN client and keeps the rate of the connect that opened it:
// a connect that named another rate is refused (224) rather than left on a rate it did not ask
// for.
int16_t CheckCanRate(ApiClient& client, const uint8_t* wanted) {
  uint8_t timing[2] = {};
  const int16_t result = client.SendCommand(RP1210_Get_CAN_Bit_Timing, timing, sizeof timing);
  if (result != 0) return result;
  return CanBitRateOf(timing) == CanBitRateOf(wanted) ? 0 : ERR_CAN_LINK_ACTIVE;
}

// Remembers an error answered for a client, for RP1210_GetLastErrorMsg.
int16_t Recorded(ApiClient* client, int16_t result, int32_t subCode = -1) {
  if (client != nullptr && result >= 128) client->RecordError(result, subCode);
  return result;
}

}  // namespace
}  // namespace zel

using zel::ApiClient;
using zel::LookupClient;

extern "C" {

int16_t ZEL_RP1210_CALL RP1210_ClientConnect(ZEL_RP1210_WINDOW window, int16_t deviceId,
                                             const char* protocol, int32_t txBufferSize,
                                             int32_t rxBufferSize, int16_t appPacketizing) {
  zel::platform::SleepMs(zel::kConnectEntryWaitMs);
  if (!zel::PlatformSupported()) return ERR_PLATFORM_NOT_SUPPORTED;
  if (deviceId < 0 || deviceId > 255) return ERR_INVALID_DEVICE;
  if (protocol == nullptr) return ERR_INVALID_PROTOCOL;
  if (txBufferSize < 0 || rxBufferSize < 0) return ERR_INVALID_BUFFER;
  if (appPacketizing != 0 && appPacketizing != 1) return ERR_INVALID_PACKETIZATION_FLAG;

  // "NAME:key=value,..." is looked up as NAME and its parameters checked once the INI file
  // has accepted NAME; a bare name, and a malformed string, are looked up whole.
  zel::ProtocolRequest request;
  const bool parameterised = zel::ParseProtocolString(protocol, request);
  const char* name = parameterised ? request.name : protocol;
  zel::ConnectConfig config;
  int16_t result = zel::LoadConnectConfig(name, deviceId, zel::Shared().sharedCanBitTiming, config);
  if (result != 0) return result;
  uint8_t requestedTiming[2] = {};
  bool timingRequested = false;
  if (parameterised) {
    result =
        zel::CheckProtocolRequest(config.protocolKind, request, requestedTiming, timingRequested);
    if (result != 0) return result;
  }
  const zel::VendorSettings& settings = config.settings;
  const auto& ports = config.ports;

  int16_t status = 0;
  for (int i = 0; i < zel::kMaxPortEntries && ports[i][0] != '\0'; ++i) {
    auto* client = new (std::nothrow) ApiClient();
    if (client == nullptr) return ERR_NOT_ENOUGH_MEMORY;
    zel::ConnectParams params;
    params.window = zel::ToWindowHandle(window);
    params.messageName = settings.messageString;
    params.errorName = settings.errorString;
    params.protocolKind = config.protocolKind;
    params.transmitBufferSize = txBufferSize;
    params.receiveBufferSize = rxBufferSize;
    params.portEntry = ports[i];
    params.appPacketizing = appPacketizing == 1;
    params.j1708Compatibility = settings.j1708Compatibility;
    const bool iso15765 = std::strcmp(name, "ISO15765") == 0;
    params.iso15765 = iso15765;
    params.canBitTiming = std::strcmp(name, "CAN") != 0 && !iso15765 ? nullptr
                          : timingRequested                          ? requestedTiming
                                                                     : zel::Shared().sharedCanBitTiming;
    status = 0;
    const uint8_t index = client->Connect(params, status);
    if (index < zel::kClientTableSize) {
      if (timingRequested) {
        const int16_t check = zel::CheckCanRate(*client, requestedTiming);
        if (check != 0) {
          client->Disconnect();
          delete client;
          return check;
        }
      }
      if (zel::SharedClientCount() == 0) {
        const int16_t check = zel::CheckFirmwareVersion(*client, settings.firmwareVersion);
        if (check != 0) {
          client->Disconnect();
          delete client;
          return check;
        }
      }
      zel::StoreClient(index, client);
      return index;
    }
    delete client;
    zel::platform::SleepMs(zel::kFailedPortWaitMs);
  }
  return status;
}

int16_t ZEL_RP1210_CALL RP1210_ClientDisconnect(int16_t clientId) {
  ApiClient* client = LookupClient(clientId);
  if (client == nullptr) return ERR_INVALID_CLIENT_ID;
  const int16_t result = client->Disconnect();
  if (result != 0) return result;
  zel::ReleaseClient(static_cast<uint8_t>(clientId));
  return 0;
}

int16_t ZEL_RP1210_CALL RP1210_SendMessage(int16_t clientId, const char* message,
                                           int16_t messageSize, int16_t notifyStatusOnTx,
                                           int16_t blockOnSend) {
  if (clientId < 0 || clientId > 127) return ERR_INVALID_CLIENT_ID;
  if (notifyStatusOnTx != 0 && blockOnSend != 0) return ERR_BLOCKING_WITH_WINDOW;
  ApiClient* client = LookupClient(clientId);
  if (client == nullptr) return ERR_INVALID_CLIENT_ID;
  if (notifyStatusOnTx != 0 && !client->HasWindow()) {
    return zel::Recorded(client, ERR_WINDOW_HANDLE_REQUIRED);
  }
  return zel::Recorded(client,
                       client->SendMessage(reinterpret_cast<const uint8_t*>(message), messageSize,
                                           notifyStatusOnTx == 1, blockOnSend == 1));
}

int16_t ZEL_RP1210_CALL RP1210_ReadMessage(int16_t clientId, char* buffer, int16_t bufferSize,
                                           int16_t blockOnRead) {
  ApiClient* client = LookupClient(clientId);
  if (client == nullptr) return -ERR_INVALID_CLIENT_ID;
  if (client->HasWindow() && blockOnRead != 0) return -ERR_BLOCKING_WITH_WINDOW;
  // A negative size holds nothing.
  const uint16_t size = bufferSize > 0 && buffer != nullptr ? static_cast<uint16_t>(bufferSize) : 0;
  const int16_t result =
      client->ReadMessage(reinterpret_cast<uint8_t*>(buffer), size, blockOnRead == 1);
  if (result < 0) zel::Recorded(client, static_cast<int16_t>(-result));
  return result;
}

int16_t ZEL_RP1210_CALL RP1210_SendCommand(int16_t commandNumber, int16_t clientId, char* buffer,
                                           int16_t bufferSize) {
  ApiClient* client = LookupClient(clientId);
  if (client == nullptr) return ERR_INVALID_CLIENT_ID;
  auto* data = reinterpret_cast<uint8_t*>(buffer);
  const uint16_t size = bufferSize > 0 ? static_cast<uint16_t>(bufferSize) : 0;
  if (commandNumber == RP1210_Get_Hardware_Status) {
    return zel::Recorded(client, client->GetHardwareStatus(data, size), commandNumber);
  }
  const bool wasConnected = client->IsConnected();
  const int16_t result =
      zel::Recorded(client, client->SendCommand(commandNumber, data, size), commandNumber);
  // A successful reset disconnects the client; its entry stays until a later connect of the
  // same index replaces it, but it no longer counts as connected.
  if (wasConnected && !client->IsConnected()) zel::UncountClient(static_cast<uint8_t>(clientId));
  return result;
}

int16_t ZEL_RP1210_CALL RP1210_GetHardwareStatus(int16_t clientId, char* buffer, int16_t bufferSize,
                                                 int16_t /*blockOnRequest*/) {
  ApiClient* client = LookupClient(clientId);
  if (client == nullptr) return ERR_INVALID_CLIENT_ID;
  const uint16_t size = bufferSize > 0 ? static_cast<uint16_t>(bufferSize) : 0;
  return zel::Recorded(client, client->GetHardwareStatus(reinterpret_cast<uint8_t*>(buffer), size));
}

void ZEL_RP1210_CALL RP1210_ReadVersion(char* dllMajor, char* dllMinor, char* apiMajor,
                                        char* apiMinor) {
  // The characters only: the caller's buffers keep what follows them.
  auto copy = [](char* buffer, const char* text) {
    if (buffer != nullptr) std::memcpy(buffer, text, std::strlen(text));
  };
  copy(dllMajor, ZEL_RP1210_DLL_MAJOR);
  copy(dllMinor, ZEL_RP1210_DLL_MINOR);
  copy(apiMajor, ZEL_RP1210_API_MAJOR);
  copy(apiMinor, ZEL_RP1210_API_MINOR);
}

int16_t ZEL_RP1210_CALL RP1210_GetErrorMsg(int16_t errorCode, char* buffer) {
  return zel::GetErrorMessage(errorCode, buffer);
}

int16_t ZEL_RP1210_CALL RP1210_ReadDetailedVersion(int16_t clientId, char* apiVersion,
                                                   char* dllVersion, char* firmwareVersion) {
  ApiClient* client = LookupClient(clientId);
  if (client == nullptr) return ERR_INVALID_CLIENT_ID;
  return zel::Recorded(client,
                       zel::ReadDetailedVersion(*client, apiVersion, dllVersion, firmwareVersion));
}

int16_t ZEL_RP1210_CALL RP1210_GetLastErrorMsg(int16_t errorCode, int32_t* subErrorCode,
                                               char* description, int16_t clientId) {
  const int16_t result = zel::GetLaterErrorMessage(errorCode, description);
  int32_t subCode = -1;
  const ApiClient* client = LookupClient(clientId);
  const int16_t magnitude =
      errorCode < 0 && errorCode != INT16_MIN ? static_cast<int16_t>(-errorCode) : errorCode;
  if (client != nullptr && client->LastError() == magnitude) subCode = client->LastSubCode();
  if (subErrorCode != nullptr) *subErrorCode = subCode;
  return result;
}

int16_t ZEL_RP1210_CALL RP1210_Ioctl(int16_t clientId, int32_t ioctlId, void* input,
                                     void* /*output*/) {
  ApiClient* client = LookupClient(clientId);
  if (client == nullptr) return ERR_INVALID_CLIENT_ID;
  return zel::Recorded(client, zel::Ioctl(*client, ioctlId, input));
}

uint32_t ZEL_RP1210_CALL ZEL_CreateMessageWindow(void) { return zel::CreateMessageWindow(); }

int32_t ZEL_RP1210_CALL ZEL_ReadWindowMessage(uint32_t window, ZEL_WindowMessage* message,
                                              uint32_t timeoutMs) {
  return zel::ReadMessageWindow(window, message, timeoutMs) ? 1 : 0;
}

uint32_t ZEL_RP1210_CALL ZEL_RegisterWindowMessage(const char* name) {
  return zel::platform::RegisterMessage(name);
}

void ZEL_RP1210_CALL ZEL_DestroyMessageWindow(uint32_t window) {
  zel::DestroyMessageWindow(window);
}

}  // extern "C"
