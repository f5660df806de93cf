#pragma once
// The library's error codes and their English texts, as RP1210_GetErrorMsg gives them.

#include <cstdint>

#include "zel/rp1210a.h"

namespace zel {

// Longest text (code 151) is 80 characters: callers' buffers hold 81 bytes.
constexpr int kMaxErrorTextLength = ZEL_RP1210_ERROR_TEXT_SIZE - 1;
constexpr const char* kUnknownErrorText = "The error code could not be identified.";

// The text of `code`, or null when the code has none (negated codes included).
const char* ErrorText(int16_t code);

// Copies the text of `code` with its NUL into `buffer`: 0. A negated code (other than -32768)
// gives the text of its magnitude. A code without a text copies kUnknownErrorText and answers
// 154. A null buffer is left alone; the answer is the same.
int16_t GetErrorMessage(int16_t code, char* buffer);

// RP1210_GetLastErrorMsg: as GetErrorMessage, and also knows the codes that only the later
// API revisions' forms produce (454, 456, 457 refused rates, 600, 601 refused Ioctl calls),
// which RP1210_GetErrorMsg keeps answering 154 to, as it always has.
int16_t GetLaterErrorMessage(int16_t code, char* buffer);

}  // namespace zel
