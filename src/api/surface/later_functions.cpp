/*
 * Serves the later RP1210 calls: ReadDetailedVersion formats version texts, ConnectionBitRate
 * gives the link's rate, and Ioctl passes each entry of a config list to ConfigParameter. A
 * data-rate set accepts only the rate already running and otherwise lets RefuseRate choose the
 * error. Loopback writes go to the adapter as a command, while reads come from the client's
 * connection slot.
 */
#include "api/surface/later_functions.h"

#include <cstdio>

#include "api/runtime/connection_speed.h"
#include "common/protocol_kind.h"
#include "zel/rp1210a.h"

namespace zel {
namespace {

// A rate other than the one the link runs.
int16_t RefuseRate(int32_t kind, uint32_t bitsPerSecond) {
  if (kind == kind::kJ1708) return ERR_J1708_BAUD_SET_NONSTANDARD;
  if (kind == kind::kJ1939) return ERR_J1939_BAUD_SET_NONSTANDARD;
  uint8_t timing[2];
  // A CAN rate that has bit timing is refused only because the shared link is already open. A rate
  // without timing is nonstandard.
  if (CanBitTimingFor(bitsPerSecond, timing)) return ERR_CAN_LINK_ACTIVE;
  return ERR_CAN_BAUD_SET_NONSTANDARD;
}

int16_t ConfigParameter(ApiClient& client, bool set, ZEL_SCONFIG& config) {
  if (config.parameter == ZEL_CONFIG_DATA_RATE) {
    uint32_t rate = 0;
    const int16_t result = ConnectionBitRate(client, rate);
    if (result != 0) return result;
    if (!set) {
      config.value = rate;
      return 0;
    }
    // Setting the rate changes nothing. A value equal to the running rate returns 0 without
    // sending any command.
    return config.value == rate ? 0 : RefuseRate(client.ProtocolKind(), config.value);
  }
  if (config.parameter == ZEL_CONFIG_LOOPBACK) {
    if (set) {
      // Any nonzero value turns echo on, so the command always carries a single byte of 0 or 1.
      uint8_t echo = config.value != 0 ? 1 : 0;
      return client.SendCommand(RP1210_Echo_Transmitted_Messages, &echo, 1);
    }
    // The loopback state comes from the slot's stored flag, not from the adapter.
    const ClientSlot* slot = client.IsConnected() ? client.ConnMgr()->Slot() : nullptr;
    if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
    config.value = slot->echoTransmitted != 0 ? 1 : 0;
    return 0;
  }
  return ERR_INVALID_COMMAND;
}

}  // namespace

int16_t ReadDetailedVersion(ApiClient& client, char* apiVersion, char* dllVersion,
                            char* firmwareVersion) {
  uint8_t status[9] = {};
  // The status is fetched even when only the API or library buffer is given, so a failed command
  // fails the whole call.
  const int16_t result = client.SendCommand(RP1210_Get_Adapter_Status, status, sizeof status);
  if (result != 0) return result;
  if (apiVersion != nullptr) {
    std::snprintf(apiVersion, kDetailedVersionSize, "%s.%s", ZEL_RP1210_API_MAJOR,
                  ZEL_RP1210_API_MINOR);
  }
  if (dllVersion != nullptr) {
    std::snprintf(dllVersion, kDetailedVersionSize, "%s.%s", ZEL_RP1210_DLL_MAJOR,
                  ZEL_RP1210_DLL_MINOR);
  }
  // Adapter status bytes 3 and 4: the application firmware's major and minor version.
  if (firmwareVersion != nullptr) {
    std::snprintf(firmwareVersion, kDetailedVersionSize, "%d.%d", status[3], status[4]);
  }
  return 0;
}

int16_t ConnectionBitRate(ApiClient& client, uint32_t& bitsPerSecond) {
  const int32_t kind = client.ProtocolKind();
  if (!client.IsConnected()) return ERR_INVALID_CLIENT_ID;
  if (kind == kind::kJ1708) {
    bitsPerSecond = kJ1708BitRate;
    return 0;
  }
  if (kind == kind::kJ1939) {
    bitsPerSecond = kJ1939BitRate;
    return 0;
  }
  if (kind != kind::kCan) return ERR_WRONG_PROTOCOL_FOR_COMMAND;
  uint8_t timing[2] = {};
  const int16_t result = client.SendCommand(RP1210_Get_CAN_Bit_Timing, timing, sizeof timing);
  if (result != 0) return result;
  // The CAN rate is not fixed. It is read back as two bit-timing bytes and converted.
  bitsPerSecond = CanBitRateOf(timing);
  return 0;
}

int16_t Ioctl(ApiClient& client, int32_t ioctlId, void* input) {
  if (ioctlId != RP1210_GET_CONFIG && ioctlId != RP1210_SET_CONFIG) return ERR_INVALID_IOCTL_ID;
  auto* list = static_cast<ZEL_SCONFIG_LIST*>(input);
  if (list == nullptr || (list->numOfParams > 0 && list->configPtr == nullptr)) {
    return ERR_NULL_PARAMETER;
  }
  // Entries run in list order, and the first failure returns at once with the earlier entries
  // already applied. An empty list returns 0.
  for (uint32_t i = 0; i < list->numOfParams; ++i) {
    const int16_t result =
        ConfigParameter(client, ioctlId == RP1210_SET_CONFIG, list->configPtr[i]);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace zel
