#pragma once
// The message windows that an application made through the library's extension, by handle.
// Each is a platform MessageWindow owned here until the application destroys it.

#include <cstdint>

#include "zel/rp1210a.h"

namespace zel {

// A new window: its handle, 0 on failure or when 64 windows already exist in this process.
uint32_t CreateMessageWindow();
// The oldest message of `window`, waiting up to `timeoutMs`; false on time-out or for a
// window that this process did not make (or destroyed).
bool ReadMessageWindow(uint32_t window, ZEL_WindowMessage* message, uint32_t timeoutMs);
void DestroyMessageWindow(uint32_t window);

}  // namespace zel
