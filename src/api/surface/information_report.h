#pragma once
// The information report of vendor command 702: "ZELINFO.TXT" in the current directory, a
// plain text (CR LF line ends) with the adapter's serial numbers, link and bus status,
// hardware and API versions and the decoded hardware-status bytes, for a technician.

#include <cstdint>
#include <string>

#include "api/runtime/client_connect_mgr.h"

namespace zel {

constexpr const char* kReportFileName = "ZELINFO.TXT";

// Gathers each value with a request of `connMgr` (a failed request leaves zeros and the
// report goes on) and writes the file anew. A file that cannot be created (also a symbolic
// link at its name) ends the report before any request. The CAN bit-time registers are
// reported for a CAN client (`protocolKind` 5) only. `text`, when given, receives the same
// text as the file. False when the file could not be created.
bool WriteInformationReport(ClientConnectMgr& connMgr, int32_t protocolKind,
                            const char* fileName = kReportFileName, std::string* text = nullptr);

}  // namespace zel
