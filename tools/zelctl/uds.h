#pragma once
// zelctl uds: everyday UDS requests to one ECU through an "ISO15765" client (the public
// interface of VRXRP32 only): read a DID, read DTCs, change session, tester present, and a raw
// request in hex; the answer is printed decoded, a negative response with its code's name.

#include <cstdint>
#include <string>

namespace zel::ctl {

struct UdsOptions {
  enum class Request { kNone, kReadDid, kDtcs, kSession, kTesterPresent, kRaw };
  std::string tx = "7E0";  // request identifier, hex: 3 digits 11-bit, 8 digits 29-bit
  std::string rx = "7E8";  // response identifier
  int timeoutMs = 2000;
  Request request = Request::kNone;
  std::string did;          // kReadDid: 4 hex digits
  std::string mask = "FF";  // kDtcs: the status mask, 2 hex digits
  int session = 0;          // kSession
  std::string raw;          // kRaw: the request in hex
};

// Sends the request `options` name on `device` and prints the answer: 0 a positive response,
// 1 a negative response, an ISO-TP error, no answer or a library error, 2 bad input.
int RunUds(int16_t device, const UdsOptions& options);

}  // namespace zel::ctl
