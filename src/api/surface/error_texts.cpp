/*
 * Maps error codes to fixed English texts by linear search of two constant tables: the main table,
 * used by ErrorText and GetErrorMessage, and a table of later-revision codes that only
 * GetLaterErrorMessage adds. ErrorText tries the code as given and then, for a negative code, its
 * magnitude, so the negated answers of RP1210_ReadMessage find the same text. Both message
 * functions copy the found text, or kUnknownErrorText, with its NUL into the caller's buffer and
 * answer 0 or ERR_CODE_NOT_FOUND. No state is kept between calls, so calls may come in any order.
 */
#include "api/surface/error_texts.h"

#include <cstring>

#include "common/result_codes.h"

namespace zel {
namespace {

// One code and its text; within and across both tables every code appears once, so the first match
// found is the only one.
struct ErrorEntry {
  int16_t code;
  const char* text;
};

// The texts are part of the interface: applications show them and sometimes compare them,
// so capitalisation, punctuation and the missing full stops stay as they are.
constexpr ErrorEntry kErrorTable[] = {
    {128, "DLL was not initialized."},
    {129, "The client ID is not valid."},
    {130, "The client is already connected to the specified device."},
    {131, "The maximum number of connections has been reached."},
    {132, "A memory de-allocation error has occurred."},
    {133, "A memory allocation error has occurred."},
    {134, "The requested device ID was invalid."},
    {135, "The specified device does not handle multiple clients."},
    {136, "The protocol requested was not found in API INI file."},
    {137, "The API DLL's transmit message queue is full."},
    {138, "The API DLL's transmit message queue is corrupt."},
    {139, "The API DLL's message receive queue is full."},
    {140, "The API DLL's message receive queue is corrupt."},
    {141, "The message to be sent exceeds protocol size limit."},
    {142, "The interface hardware is not connected."},
    {143, "The command requested is defined by RP1210A, but not supported."},
    {144, "Invalid command number or incorrect parameters."},
    {145, "There was a problem in the transmit status to PostMessage."},
    {146, "The API was not able to claim the requested address."},
    {147, "The message priority could not be set."},
    {148, "RP1210_ClientDisconnect was called while blocking was enabled."},
    {149, "You can only have one client connected in Raw mode at any given time."},
    {150, "You can only have one client connected in Raw mode at any given time."},
    {151, "The API was not able to transmit a CAN packet due to the hardware being BUS_OFF."},
    {152, "The API was not able to request an address."},
    {153, "The API was forced to concede the address to another node on the network."},
    {154, "There is no description available for the requested error code."},
    {155, "You cannot block under Win16."},
    {156, "This action is not allowed with multiple clients active."},
    {157, "Requested action requires a completed address claim."},
    {158, "Requested action requires a valid window handle on ClientConnect."},
    {159, "The message was not sent."},
    {160, "All message handles have been assigned."},
    {161, "The maximum number of filters has been set."},
    {162, "Indicates hardware status has changed."},
    {200, "An invalid buffer parameter was used."},
    {201, "The packetization flag should be 1 or 0."},
    {202, "A required INI file was not located"},
    {204, "A required INI file section was not found"},
    {205, "A necessary INI file key was not found."},
    {206, "An INI file value was invalid."},
    {209, "Blocking while using window handle notifications is not allowed."},
    {210, "One or more of the Filter's have an invalid length."},
    {211, "The data length for this protocol has been exceeded."},
    {212, "The Command buffer is too small."},
    {213, "The Command timed out."},
    {220, "The API is not supported on Windows 95 retail."},
    {221, "The API cannot download boot code with a Parallel port connection."},
    {222, "The Command queue is full."},
    {223, "The CAN BIT Time values are invalid."},
    {224, "The CAN BIT Time cannot be set if the CAN link is active."},
    {225, "A J1939 Node cannot claim the broadcast address."},
    {226, "There are no more address resources on the Adapter."},
    {227, "This command is not supported with the current protocol."},
    {228, "Could not remove the claimed J1939 address."},
    {229, "The J1939 address is no longer valid"},
    {230, "The requested serial port is in use by another process."},
    {231, "The requested port is not valid for this machine configuration."},
    {232, "Multiple J1939 clients must use same packetizing methods."},
    {305, "Wrong protocol for download."},
    {306, "Error downloading flash program."},
    {307, "Error downloading new firmware."},
    {315, "The data firmware download file was not found."},
    {441, "The requested protocol is not compatible with an existing datalink."},
    {443, "The driver software and the communication adapter firmware is not compatible."},
    {453, "The communication adapter has been detected but is not responding."},
    {480, "Shared objects cannot be created: the runtime directory is not usable."},
    {481, "The adapter server program was not found beside the API library."},
    {482, "Access to the serial port was denied: add the user to the group dialout."},
};
// Breaks the build when an entry is added or removed without updating the count: 35 codes in
// 128..162, 11 in 200..213, 13 in 220..232, 4 in 305..315 and 6 from 441 up make 69.
static_assert(sizeof kErrorTable / sizeof kErrorTable[0] == 69);

// Codes of the later API revisions that the library produces for their forms only.
constexpr ErrorEntry kLaterErrorTable[] = {
    {454, "The CAN baud rate requested is not supported by the adapter."},
    {456, "The J1708 baud rate requested is not supported by the adapter."},
    {457, "The J1939 baud rate requested is not supported by the adapter."},
    {600, "The Ioctl ID is not supported."},
    {601, "A required parameter was NULL."},
};

// Searches only the later-revision table for the exact code and returns null on a miss, leaving
// the retry with the negated code to the caller.
const char* LookupLater(int16_t code) {
  for (const ErrorEntry& entry : kLaterErrorTable) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

// Exact match only; every entry is positive, so a negative code always misses here, which is why
// ErrorText retries with the magnitude.
const char* Lookup(int16_t code) {
  for (const ErrorEntry& entry : kErrorTable) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

}  // namespace

// Example: -151 misses the main table, then 151 finds the BUS_OFF text; 600 misses both tries
// because it lives only in the later table.
const char* ErrorText(int16_t code) {
  if (const char* text = Lookup(code)) return text;
  // RP1210_ReadMessage answers codes negated; -32768 has no positive counterpart.
  if (code < 0 && code != INT16_MIN) return Lookup(static_cast<int16_t>(-code));
  // Reached by -32768 and by any code listed in neither its plain nor its negated form.
  return nullptr;
}

// Tries four lookups in order: main table as given, main table negated (both inside ErrorText),
// later table as given, later table negated; -600 reaches the fourth and answers 0 with the Ioctl
// text.
int16_t GetLaterErrorMessage(int16_t code, char* buffer) {
  const char* text = ErrorText(code);
  if (text == nullptr) text = LookupLater(code);
  // Negating -32768 does not fit in int16_t, so that code is kept out and ends with the unknown
  // text.
  if (text == nullptr && code < 0 && code != INT16_MIN)
    text = LookupLater(static_cast<int16_t>(-code));
  // The result is fixed before the fallback replaces null, so copying kUnknownErrorText still
  // answers ERR_CODE_NOT_FOUND.
  const int16_t result = text != nullptr ? 0 : ERR_CODE_NOT_FOUND;
  if (text == nullptr) text = kUnknownErrorText;
  // No buffer size is taken: the caller's buffer must hold kMaxErrorTextLength + 1 bytes, since
  // the copy includes the NUL.
  if (buffer != nullptr) std::memcpy(buffer, text, std::strlen(text) + 1);
  return result;
}

// Same steps without the later table, so code 600 here copies kUnknownErrorText and answers
// ERR_CODE_NOT_FOUND.
int16_t GetErrorMessage(int16_t code, char* buffer) {
  const char* text = ErrorText(code);
  const int16_t result = text != nullptr ? 0 : ERR_CODE_NOT_FOUND;
  if (text == nullptr) text = kUnknownErrorText;
  if (buffer != nullptr) std::memcpy(buffer, text, std::strlen(text) + 1);
  return result;
}

}  // namespace zel
