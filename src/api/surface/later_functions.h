#pragma once
// The functions that the later revisions of the RP1210 API add (RP1210_ReadDetailedVersion,
// RP1210_GetLastErrorMsg, RP1210_Ioctl), behind their exported shells, and the connection
// speed they share with a parameterised CAN connect.

#include <cstdint>

#include "api/surface/api_client.h"
#include "zel/rp1210a.h"

namespace zel {

// Text buffers of RP1210_ReadDetailedVersion: 16 characters and the NUL.
constexpr int kDetailedVersionSize = ZEL_RP1210_DETAILED_VERSION_SIZE;

// API version ("2.0"), library version ("2.26") and the adapter's application firmware
// version ("2.9", read from the adapter) into the three buffers (null ones are skipped):
// 0, or the error of the adapter-status command (129, 142, 213, ...).
int16_t ReadDetailedVersion(ApiClient& client, char* apiVersion, char* dllVersion,
                            char* firmwareVersion);

// The rate the client's link runs, in bit/s: 0 and `bitsPerSecond`, or an error (227 for a
// SIP client; a CAN client's rate is read from the adapter).
int16_t ConnectionBitRate(ApiClient& client, uint32_t& bitsPerSecond);

// GET_CONFIG (1) / SET_CONFIG (2) of a list of {parameter, value}: DATA_RATE (1, bit/s; set
// only to the rate the link runs: another one answers 224 for a CAN rate the adapter offers
// while the shared link is open, else 454 / 456 / 457) and LOOPBACK (3, the echo of own
// transmissions). 600 for another Ioctl id, 601 for a missing list, 144 for another parameter
// (the parameters before it are done).
int16_t Ioctl(ApiClient& client, int32_t ioctlId, void* input);

}  // namespace zel
