#pragma once
// The system's 16-bit result codes are the ERR_ names of the public header (zel/rp1210a.h):
// 0 is success, errors are 128 and above, our own numbers included. Internal code uses those
// names; no other file gives a result code a number.

#include <cstdint>

#include "zel/rp1210a.h"

namespace zel {

constexpr int16_t kOk = 0;

}  // namespace zel
