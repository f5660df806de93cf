/*
 * Answers UDS requests from a map of data identifiers and a list of trouble codes, with one mutex
 * so that the setters, Session and Handle may run on different threads. Handle takes the lock and
 * dispatches on the service byte. The private handlers run with the lock already held and build
 * either a positive response (service byte plus 0x40) or a three-byte negative one.
 */
#include "zelsim/uds_ecu.h"

namespace zel::sim {
namespace {

constexpr uint8_t kSessionControl = 0x10;
constexpr uint8_t kTesterPresent = 0x3E;
constexpr uint8_t kReadDataById = 0x22;
constexpr uint8_t kReadDtcInformation = 0x19;
constexpr uint8_t kPositive = 0x40;
constexpr uint8_t kSuppress = 0x80;
constexpr uint8_t kNrcServiceNotSupported = 0x11;
constexpr uint8_t kNrcSubFunctionNotSupported = 0x12;
constexpr uint8_t kNrcWrongLength = 0x13;
constexpr uint8_t kNrcOutOfRange = 0x31;
constexpr uint8_t kReportByStatusMask = 0x02;
constexpr uint8_t kStatusAvailability = 0xFF;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

UdsEcu::UdsEcu() {
  dids_[kVinDid] = Bytes("ZELSIM0ECU0000001");
  dids_[0xF187] = Bytes("ZEL-SIM-4711");
  dtcs_ = {{0x012345, 0x2F}, {0xC10100, 0x08}};
}

void UdsEcu::SetDid(uint16_t did, std::vector<uint8_t> data) {
  std::lock_guard lock(mutex_);
  dids_[did] = std::move(data);
}

void UdsEcu::SetDtcs(std::vector<Dtc> dtcs) {
  std::lock_guard lock(mutex_);
  dtcs_ = std::move(dtcs);
}

uint8_t UdsEcu::Session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::vector<uint8_t> UdsEcu::Handle(const std::vector<uint8_t>& r) {
  // An empty request gets no response and returns before locking, so every handler below may read
  // r[0].
  if (r.empty()) return {};
  std::lock_guard lock(mutex_);
  switch (r[0]) {
    case kSessionControl:
      return SessionControl(r);
    case kTesterPresent:
      if (r.size() != 2) return Negative(r[0], kNrcWrongLength);
      // Bit 7 is masked off first, so only sub-functions 00 and 80 are accepted; 80 then gets the
      // empty, suppressed response.
      if ((r[1] & 0x7F) != 0) return Negative(r[0], kNrcSubFunctionNotSupported);
      if (r[1] & kSuppress) return {};
      return {kTesterPresent + kPositive, 0x00};
    case kReadDataById:
      return ReadData(r);
    case kReadDtcInformation:
      return ReadDtcs(r);
    default:
      return Negative(r[0], kNrcServiceNotSupported);
  }
}

std::vector<uint8_t> UdsEcu::SessionControl(const std::vector<uint8_t>& r) {
  if (r.size() != 2) return Negative(r[0], kNrcWrongLength);
  // The session is stored before the suppress check, so a suppressed request still switches: 10 83
  // sets session 3 and answers nothing.
  const uint8_t session = r[1] & 0x7F;
  if (session < 1 || session > 3) return Negative(r[0], kNrcSubFunctionNotSupported);
  session_ = session;
  if (r[1] & kSuppress) return {};
  return {kSessionControl + kPositive, session, 0x00, 0x32, 0x01, 0xF4};
}

std::vector<uint8_t> UdsEcu::ReadData(const std::vector<uint8_t>& r) {
  // The request must be the service byte plus whole two-byte DIDs: 22 F1 90 F1 87 (5 bytes) reads
  // two DIDs, and 4 bytes gets 13.
  if (r.size() < 3 || (r.size() - 1) % 2 != 0) return Negative(r[0], kNrcWrongLength);
  std::vector<uint8_t> response{kReadDataById + kPositive};
  for (size_t i = 1; i + 1 < r.size(); i += 2) {
    const uint16_t did = static_cast<uint16_t>(r[i] << 8 | r[i + 1]);
    const auto found = dids_.find(did);
    // One unknown DID fails the whole request with 31, and the data gathered for earlier DIDs is
    // discarded.
    if (found == dids_.end()) return Negative(r[0], kNrcOutOfRange);
    response.push_back(r[i]);
    response.push_back(r[i + 1]);
    response.insert(response.end(), found->second.begin(), found->second.end());
  }
  return response;
}

std::vector<uint8_t> UdsEcu::ReadDtcs(const std::vector<uint8_t>& r) {
  if (r.size() < 2) return Negative(r[0], kNrcWrongLength);
  // The sub-function is checked before the exact length, so 19 05 gets 12, while 19 02 with no
  // mask byte gets 13.
  if ((r[1] & 0x7F) != kReportByStatusMask) return Negative(r[0], kNrcSubFunctionNotSupported);
  if (r.size() != 3) return Negative(r[0], kNrcWrongLength);
  std::vector<uint8_t> response{kReadDtcInformation + kPositive, kReportByStatusMask,
                                kStatusAvailability};
  for (const Dtc& dtc : dtcs_) {
    // A DTC is listed when its status shares any bit with the mask. With the defaults, mask 08
    // lists both codes (2F & 08 and 08 & 08 are non-zero), while mask 01 lists only 012345.
    if ((dtc.status & r[2]) == 0) continue;
    // The code goes out big-endian in three bytes; any bits above bit 23 are cut off by the byte
    // casts.
    response.push_back(static_cast<uint8_t>(dtc.code >> 16));
    response.push_back(static_cast<uint8_t>(dtc.code >> 8));
    response.push_back(static_cast<uint8_t>(dtc.code));
    response.push_back(dtc.status);
  }
  return response;
}

}  // namespace zel::sim
