#pragma once
// The simulated ECUs of the zelsim program: the --ecu option and the "ecu" commands on its
// standard input.
//
//   --ecu REQ:RESP[,vin=TEXT][,did=XXXX:HEX][,dtc=CCCCCC:SS][,fc=BS:STMIN]
//       REQ and RESP in hex, 3 digits for 11-bit identifiers (7E0:7E8), 8 for 29-bit ones
//       (18DA00F1:18DAF100); did= and dtc= repeat (the first dtc= replaces the default list);
//       fc= is the Flow Control the ECU answers segmented requests with (STMIN a raw code:
//       0-7F ms, F1-F9 100-900 us).
//   ecu N COMMAND   (N counts the --ecu options from 1)
//       drop-cf K     leave out the K-th Consecutive Frame of the next segmented answer
//       wrong-sn K    give the K-th one a wrong sequence number
//       no-fc         do not answer the next First Frame
//       slow-cf MS    send the next answer's Consecutive Frames MS ms apart
//       wait N        answer the next First Frame with N Wait frames first (100 ms apart)
//       overflow      answer the next First Frame with Flow Control "overflow"
//       silent on|off answer nothing / answer again
//       fc BS STMIN   as fc= above

#include <memory>
#include <string>
#include <vector>

#include "zelsim/isotp_ecu.h"

namespace zel::sim {

struct EcuConfig {
  EcuAddressing addressing;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> dids;
  std::vector<Dtc> dtcs;
  bool dtcsGiven = false;
  int blockSize = -1;  // -1: the ECU's default
  int stmin = 0;
};

// False with `error` set when `text` is malformed.
bool ParseEcuOption(const std::string& text, EcuConfig& config, std::string& error);
// Makes the ECU of `config` on `adapter`.
std::unique_ptr<SimEcu> MakeEcu(SimAdapter& adapter, const EcuConfig& config);
// One "ecu ..." command line (without the word "ecu"); false with `error` set when it is
// malformed or names no ECU.
bool RunEcuCommand(const std::string& arguments, std::vector<std::unique_ptr<SimEcu>>& ecus,
                   std::string& error);

}  // namespace zel::sim
