#pragma once
// A simulated J1939 ECU at one source address: it claims its address, answers requests
// (PGN EA00) for
//   FEEC vehicle identification   VIN then '*'
//   FEEB component identification make*model*serial*unit*
//   FEDA software identification  field count, then each field followed by '*'
//   FECA DM1 active faults        lamps, flash, then 4 bytes per DTC (SPN conversion method 4:
//   FECB DM2 previous faults      SPN low, SPN middle, SPN bits 16-18 << 5 | FMI, OC)
// each when it was given one (DM1 and DM2 always: an empty list is answered 00 FF 00 00 00 00
// FF FF with the lamps), sends DM1 every second while it has active faults, and answers a
// request addressed to it for any other PGN with a NACK (PGN E800, control byte 1). Answers
// longer than 8 bytes go by the transport protocol: to the requester by RTS/CTS when the
// request was addressed to this ECU, else by BAM. Whole messages sent to it are kept
// (Received).
//
// Command-line form (zelsim --j1939-ecu): ADDR[,key=value]... with ADDR in hex and the keys
//   name=HEX  vin=TEXT  comp=TEXT  soft=TEXT  dm1=SPN:FMI:OC/...  dm2=...  lamps=HEX
// e.g. "00,vin=1ZEL0000000000001,dm1=100:1:3/110:0:1,lamps=44". SPN, FMI and OC are decimal;
// lamps is the DM1 lamp byte (bits 7-6 MIL, 5-4 red stop, 3-2 amber warning, 1-0 protect).

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "zelsim/j1939_node.h"
#include "zelsim/j1939_transport.h"

namespace zel::sim {

inline constexpr uint32_t kPgnVin = 0xFEEC;
inline constexpr uint32_t kPgnComponentId = 0xFEEB;
inline constexpr uint32_t kPgnSoftwareId = 0xFEDA;
inline constexpr uint32_t kPgnDm1 = 0xFECA;
inline constexpr uint32_t kPgnDm2 = 0xFECB;

struct J1939Dtc {
  uint32_t spn = 0;  // 19 bits
  uint8_t fmi = 0;   // 5 bits
  uint8_t oc = 0;    // 7 bits
};

struct J1939EcuConfig {
  uint8_t address = 0;
  uint64_t name = 0;
  bool hasName = false;  // false: the NAME is made from the address
  std::string vin;
  std::string componentId;
  std::string softwareId;  // fields separated by '*'
  std::vector<J1939Dtc> dm1;
  std::vector<J1939Dtc> dm2;
  uint8_t lamps = 0;
};

// Parses the command-line form; false with `error` set when it is malformed.
bool ParseJ1939Ecu(const std::string& text, J1939EcuConfig& config, std::string& error);
// The DM1/DM2 data for `dtcs` with lamp byte `lamps`.
std::vector<uint8_t> DiagnosticMessage(uint8_t lamps, const std::vector<J1939Dtc>& dtcs);

class J1939Ecu final : public J1939Node {
 public:
  explicit J1939Ecu(const J1939EcuConfig& config);

  void OnFrame(const J1939Frame& frame, uint64_t nowMs, std::vector<J1939Frame>& out) override;
  void Tick(uint64_t nowMs, std::vector<J1939Frame>& out) override;
  uint8_t Address() const override { return claim_.address; }
  std::vector<J1939Message> Received() const override;
  // Open transport sessions (reassembly and sending).
  size_t OpenSessions() const { return transport_.OpenSessions(); }

 private:
  // The data this ECU answers for `pgn`; false when it does not support it.
  bool DataFor(uint32_t pgn, std::vector<uint8_t>& data) const;
  void Answer(uint32_t pgn, const std::vector<uint8_t>& data, uint8_t to, uint64_t nowMs,
              std::vector<J1939Frame>& out);
  void Nack(uint32_t pgn, uint8_t requester, std::vector<J1939Frame>& out) const;
  void Keep(J1939Message message);

  J1939EcuConfig config_;
  J1939AddressClaim claim_;
  J1939Transport transport_;
  std::deque<J1939Message> received_;
  bool announced_ = false;
  uint64_t nextDm1Ms_ = 0;
};

}  // namespace zel::sim
