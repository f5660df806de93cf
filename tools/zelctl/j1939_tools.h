#pragma once
// zelctl j1939: J1939 diagnostics in the spirit of can-utils' j1939 tools, on the public
// RP1210A interface only. Each tool connects a J1939 client, claims its source address
// (default F9, a service tool) so that long answers by connection reach it, sends a request
// (PGN EA00) and prints what comes back within the listening time, one item per line (or
// one JSON document with --json):
//   request PGN [--to ADDR]  the answers (SA, PGN, data) and the NACKs (PGN E800)
//   vin                      the vehicle identification of each answering node
//   dm1, dm2                 the lamps and each DTC (SPN, FMI, OC) per source address
//   addresses                who holds which address, from the address claims (PGN EE00)
//                            that answer a request for them, NAME fields decoded

#include <cstdint>
#include <string>

namespace zel::ctl {

struct J1939ToolOptions {
  std::string tool;               // request, vin, dm1, dm2, addresses
  std::string pgnText;            // request: the PGN in hex
  std::string toText = "FF";      // destination address in hex (FF: all)
  std::string sourceText = "F9";  // this tool's address in hex
  double listenS = 1.0;           // how long answers are collected
  bool json = false;
};

// Runs the tool the command line chose. Results as the other commands: 0, 1 (the library
// answered an error), 2 (bad input).
int RunJ1939Tool(int16_t device, const J1939ToolOptions& options);

}  // namespace zel::ctl
