// zelctl uds. The ISO15765 message layout is built and read here from the public description
// (docs/configuration.md): type, identifier (4 bytes, most significant first), extended
// address, data; reads carry a 4-byte time stamp and an indication byte in front.

#include "zelctl/uds.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zel/rp1210a.h"

namespace zel::ctl {
namespace {

using Bytes = std::vector<uint8_t>;

// The command line's options, for the request under way (RunUds).
UdsOptions options;

// Exit codes of RunUds: 0 when answered, 1 when the library or bus exchange failed, 2 for bad
// command-line input.
constexpr int kOk = 0, kFailed = 1, kBadInput = 2;
// Values of the indication byte at offset 4 of a read: a received message, a transmit
// confirmation, and a receive error. The read loop skips any other value.
constexpr uint8_t kActual = 0, kConfirm = 1, kRxError = 3;

// Gives the names of UDS negative response codes (ISO 14229) for the third byte of a 7F response;
// codes not listed print "unknown".
const char* NrcName(uint8_t nrc) {
  switch (nrc) {
    case 0x10: return "generalReject";
    case 0x11: return "serviceNotSupported";
    case 0x12: return "subFunctionNotSupported";
    case 0x13: return "incorrectMessageLengthOrInvalidFormat";
    case 0x14: return "responseTooLong";
    case 0x21: return "busyRepeatRequest";
    case 0x22: return "conditionsNotCorrect";
    case 0x24: return "requestSequenceError";
    case 0x25: return "noResponseFromSubnetComponent";
    case 0x26: return "failurePreventsExecutionOfRequestedAction";
    case 0x31: return "requestOutOfRange";
    case 0x33: return "securityAccessDenied";
    case 0x35: return "invalidKey";
    case 0x36: return "exceedNumberOfAttempts";
    case 0x37: return "requiredTimeDelayNotExpired";
    case 0x70: return "uploadDownloadNotAccepted";
    case 0x71: return "transferDataSuspended";
    case 0x72: return "generalProgrammingFailure";
    case 0x73: return "wrongBlockSequenceCounter";
    case 0x78: return "requestCorrectlyReceived-ResponsePending";
    case 0x7E: return "subFunctionNotSupportedInActiveSession";
    case 0x7F: return "serviceNotSupportedInActiveSession";
    default: return "unknown";
  }
}

// Gives the ISO 15765-2 N_Result name carried by a confirmation or error; codes 10 and above give
// "unknown".
const char* NResultName(uint8_t code) {
  static const char* names[] = {"N_OK",         "N_TIMEOUT_A",   "N_TIMEOUT_Bs",
                                "N_TIMEOUT_Cr", "N_WRONG_SN",    "N_INVALID_FS",
                                "N_UNEXP_PDU",  "N_WFT_OVRN",    "N_BUFFER_OVERFLOW",
                                "N_ERROR"};
  return code < sizeof names / sizeof names[0] ? names[code] : "unknown";
}

// Unlike ParseMessage, only the length above 3 decides the form: 1 to 3 digits are 11-bit and 4 to
// 8 are 29-bit. "7E8" gives 0x7E8 as 11-bit, while "800" fails the range check.
bool ParseId(const std::string& text, uint32_t& id, bool& extended) {
  if (text.empty() || text.size() > 8 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  id = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  extended = text.size() > 3;
  return id <= (extended ? 0x1FFFFFFFu : 0x7FFu);
}

// Separators are removed before pairing, so they may sit anywhere: "1 2:3.4" gives 12 34. `out`
// changes only on success; an empty or odd digit count fails.
bool ParseHex(const std::string& text, Bytes& out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '.') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Always writes four bytes, most significant first, even for 11-bit identifiers: 7E0 gives 00 00
// 07 E0.
void PutId(Bytes& b, uint32_t id) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(id >> shift));
}

std::string Hex(const uint8_t* data, size_t n) {
  std::string s;
  char h[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, i == 0 ? "%02X" : " %02X", data[i]);
    s += h;
  }
  return s;
}

// The code is printed without its sign; the text comes from RP1210_GetErrorMsg for the same code.
void PrintLibraryError(const char* what, int code) {
  char text[ZEL_RP1210_ERROR_TEXT_SIZE] = {};
  RP1210_GetErrorMsg(static_cast<int16_t>(code), text);
  std::fprintf(stderr, "zelctl: %s: error %d: %s\n", what, code < 0 ? -code : code, text);
}

// The decoded positive response.
void PrintPositive(const Bytes& r) {
  // The caller passes a non-empty `r`. A positive response's first byte is the service id plus 40,
  // so 62 gives 22.
  const uint8_t sid = static_cast<uint8_t>(r[0] - 0x40);
  if (sid == 0x22 && r.size() >= 3) {
    const Bytes value(r.begin() + 3, r.end());
    // The value is also shown as quoted text, but only when it is non-empty and every byte is
    // printable ASCII.
    bool printable = !value.empty();
    for (uint8_t c : value) printable = printable && c >= 0x20 && c < 0x7F;
    std::printf("DID %02X%02X: %s", r[1], r[2], Hex(value.data(), value.size()).c_str());
    if (printable) std::printf("  \"%s\"", std::string(value.begin(), value.end()).c_str());
    std::printf("\n");
  } else if (sid == 0x19 && r.size() >= 3 && r[1] == 0x02) {
    // Each record is 4 bytes: 3 DTC bytes and a status byte. A trailing partial record is neither
    // counted nor printed, so 11 bytes give 2 records, at offsets 3 and 7.
    std::printf("DTCs (status availability %02X): %zu\n", r[2], (r.size() - 3) / 4);
    for (size_t i = 3; i + 3 < r.size(); i += 4) {
      std::printf("  %02X%02X%02X  status %02X\n", r[i], r[i + 1], r[i + 2], r[i + 3]);
    }
  } else if (sid == 0x10 && r.size() >= 6) {
    // P2 is in ms from bytes 2-3, and P2* is in units of 10 ms from bytes 4-5: 00 32 01 F4 gives
    // 50 ms and 5000 ms.
    std::printf("session %02X: P2 %u ms, P2* %u ms\n", r[1], unsigned(r[2] << 8 | r[3]),
                unsigned(r[4] << 8 | r[5]) * 10);
  } else if (sid == 0x3E) {
    std::printf("tester present: acknowledged\n");
  } else {
    std::printf("positive response: %s\n", Hex(r.data(), r.size()).c_str());
  }
}

// Connects, sets the flow-control entry and a filter for the response identifier, sends
// `request` and prints what comes back.
int Exchange(int16_t device, const Bytes& request) {
  uint32_t tx = 0, rx = 0;
  bool txExtended = false, rxExtended = false;
  // Both identifiers must have the same width; this is checked before connecting, so bad input
  // opens no client.
  if (!ParseId(options.tx, tx, txExtended) || !ParseId(options.rx, rx, rxExtended) ||
      txExtended != rxExtended) {
    std::fprintf(stderr, "zelctl: --tx and --rx: both 3 hex digits (11-bit) or both 8 (29-bit)\n");
    return kBadInput;
  }
  const uint8_t type = txExtended ? 1 : 0;
  const int16_t client = RP1210_ClientConnect(0, device, "ISO15765", 0, 0, 0);
  // Client ids are 0..127; any other value is treated as a library error code.
  if (client < 0 || client > 127) {
    PrintLibraryError("connect ISO15765", client);
    return kFailed;
  }
  // The destructor disconnects the client on every return after this point.
  struct Disconnect {
    int16_t id;
    ~Disconnect() { RP1210_ClientDisconnect(id); }
  } disconnect{client};

  // The flow-control entry is: type, response identifier rx, extended address 0, request
  // identifier tx, then the fixed bytes 00 00 00 FF FF.
  Bytes fc{type};
  PutId(fc, rx);
  fc.push_back(0);
  PutId(fc, tx);
  fc.insert(fc.end(), {0, 0, 0, 0xFF, 0xFF});
  // The filter masks all identifier bits, so only frames carrying exactly rx, with extended
  // address 0, pass.
  Bytes filter{type};
  PutId(filter, txExtended ? 0x1FFFFFFF : 0x7FF);
  filter.push_back(0);
  PutId(filter, rx);
  filter.push_back(0);
  // Sends command 34 with the flow-control entry, then command 9 with the filter; the first
  // non-zero result ends the exchange.
  for (auto [number, data, what] :
       {std::tuple{int16_t{34}, &fc, "flow control"}, std::tuple{int16_t{9}, &filter, "filter"}}) {
    const int16_t result = RP1210_SendCommand(number, client, reinterpret_cast<char*>(data->data()),
                                              static_cast<int16_t>(data->size()));
    if (result != 0) {
      PrintLibraryError(what, result);
      return kFailed;
    }
  }

  Bytes message{type};
  PutId(message, tx);
  message.push_back(0);
  message.insert(message.end(), request.begin(), request.end());
  const int16_t sent = RP1210_SendMessage(client, reinterpret_cast<char*>(message.data()),
                                          static_cast<int16_t>(message.size()), 0, 0);
  if (sent != 0) {
    PrintLibraryError("send", sent);
    return kFailed;
  }
  std::printf("request  %s\n", Hex(request.data(), request.size()).c_str());
  // A session or tester-present request with bit 7 of its sub-function set asks for no positive
  // response, and its transmit confirmation then ends the exchange. So 3E 80 expects no answer,
  // while 3E 00 does.
  const bool answerExpected = !(request.size() >= 2 && (request[1] & 0x80) != 0 &&
                                (request[0] == 0x3E || request[0] == 0x10));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  // 5000 bytes hold the 11-byte read header plus the largest raw request size of 4095 bytes.
  std::vector<uint8_t> buffer(5000);
  while (std::chrono::steady_clock::now() < deadline) {
    // The last argument 0 asks the read not to block, so the loop polls until the deadline.
    const int16_t n = RP1210_ReadMessage(client, reinterpret_cast<char*>(buffer.data()),
                                         static_cast<int16_t>(buffer.size()), 0);
    if (n < 0) {
      PrintLibraryError("read", n);
      return kFailed;
    }
    // Zero bytes, or too few for the header, means there is nothing to decode, so the loop sleeps
    // 1 ms instead of spinning.
    if (n < 11) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // A read is laid out as: stamp at bytes 0-3, indication at 4, type at 5, identifier at 6-9,
    // extended address at 10, and data from 11.
    const uint8_t indication = buffer[4];
    const Bytes data(buffer.begin() + 11, buffer.begin() + n);
    // For a confirmation or error, data[0] is the N_Result. A non-zero value fails, while a
    // confirmation with 0 falls through.
    if ((indication == kConfirm || indication == kRxError) && !data.empty() && data[0] != 0) {
      std::fprintf(stderr, "zelctl: %s: %s (%u)\n",
                   indication == kConfirm ? "request not sent" : "answer broke off",
                   NResultName(data[0]), data[0]);
      return kFailed;
    }
    if (indication == kConfirm && !answerExpected) {
      std::printf("sent (no answer asked for)\n");
      return kOk;
    }
    // This skips the confirmation when an answer is expected, and any empty message.
    if (indication != kActual || data.empty()) continue;
    std::printf("response %s\n", Hex(data.data(), data.size()).c_str());
    if (data[0] == 0x7F && data.size() >= 3) {
      if (data[2] == 0x78) {  // response pending: the answer follows later
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
        continue;
      }
      // data[1] is the service id that the server rejected.
      std::printf("negative response to %02X: %s (0x%02X)\n", data[1], NrcName(data[2]), data[2]);
      return kFailed;
    }
    PrintPositive(data);
    return kOk;
  }
  // Reached only after the deadline passes with no final answer.
  std::fprintf(stderr, "zelctl: no answer from %s within %d ms\n", options.rx.c_str(),
               options.timeoutMs);
  return kFailed;
}

}  // namespace

int RunUds(int16_t device, const UdsOptions& given) {
  // Exchange reads this file-level copy, so it must be set before Exchange is called.
  options = given;
  Bytes request;
  Bytes value;
  using Request = UdsOptions::Request;
  if (options.request == Request::kReadDid) {
    if (!ParseHex(options.did, value) || value.size() != 2) {
      std::fprintf(stderr, "zelctl: a DID is 4 hex digits: %s\n", options.did.c_str());
      return kBadInput;
    }
    // For example, "F190" gives 22 F1 90.
    request = {0x22, value[0], value[1]};
  } else if (options.request == Request::kDtcs) {
    if (!ParseHex(options.mask, value) || value.size() != 1) {
      std::fprintf(stderr, "zelctl: a status mask is 2 hex digits: %s\n", options.mask.c_str());
      return kBadInput;
    }
    // For example, mask "FF" gives 19 02 FF.
    request = {0x19, 0x02, value[0]};
  } else if (options.request == Request::kSession) {
    // Only the low 8 bits of the session number are sent.
    request = {0x10, static_cast<uint8_t>(options.session)};
  } else if (options.request == Request::kTesterPresent) {
    // Sub-function 00 leaves the suppress bit clear, so the exchange waits for the reply.
    request = {0x3E, 0x00};
  } else if (options.request == Request::kRaw) {
    // ParseHex refuses an empty request, so 1 to 4095 bytes pass.
    if (!ParseHex(options.raw, request) || request.size() > 4095) {
      std::fprintf(stderr, "zelctl: a request is 1 to 4095 hex bytes: %s\n", options.raw.c_str());
      return kBadInput;
    }
  } else {
    // An unknown request kind returns without printing anything.
    return kBadInput;
  }
  return Exchange(device, request);
}

}  // namespace zel::ctl
