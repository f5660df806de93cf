#pragma once
// UdsEcu: the diagnostic services of a simulated ECU (UDS, ISO 14229-1), as a pure function
// from a request to its response; no transport. It answers
//   10 xx  DiagnosticSessionControl 01/02/03  -> 50 xx 00 32 01 F4 (P2 50 ms, P2* 5000 ms)
//   3E 00  TesterPresent                      -> 7E 00
//   22 DID [DID...] ReadDataByIdentifier      -> 62 DID data [DID data...]
//   19 02 mask  ReadDTCInformation, reportDTCByStatusMask
//                                            -> 59 02 FF {DTC[3] status} for each DTC whose
//                                               status has a bit of the mask
// and anything else with a negative response 7F SID NRC: 11 service not supported, 12
// sub-function not supported, 13 wrong length, 31 request out of range. A sub-function with
// bit 7 set (suppress positive response) gets no positive response. Example:
//   22 F1 90 -> 62 F1 90 then the 17 VIN characters (20 bytes: a multi-frame response)

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zel::sim {

struct Dtc {
  uint32_t code = 0;  // 3 bytes, e.g. 0x012345 (P0123-45)
  uint8_t status = 0;
};

class UdsEcu {
 public:
  static constexpr uint16_t kVinDid = 0xF190;

  // A VIN F190 "ZELSIM0ECU0000001", F187 spare part number "ZEL-SIM-4711", and two DTCs.
  UdsEcu();

  // The response to `request`; empty when none is sent.
  std::vector<uint8_t> Handle(const std::vector<uint8_t>& request);

  void SetDid(uint16_t did, std::vector<uint8_t> data);
  void SetDtcs(std::vector<Dtc> dtcs);
  uint8_t Session() const;

 private:
  std::vector<uint8_t> Negative(uint8_t sid, uint8_t nrc) const { return {0x7F, sid, nrc}; }
  std::vector<uint8_t> SessionControl(const std::vector<uint8_t>& r);
  std::vector<uint8_t> ReadData(const std::vector<uint8_t>& r);
  std::vector<uint8_t> ReadDtcs(const std::vector<uint8_t>& r);

  mutable std::mutex mutex_;
  std::map<uint16_t, std::vector<uint8_t>> dids_;
  std::vector<Dtc> dtcs_;
  uint8_t session_ = 1;
};

}  // namespace zel::sim
