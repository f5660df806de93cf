// Load and unload of the library on Windows: the system calls DllMain when a process loads the
// library and when it unloads it (FreeLibrary, or the end of the process). Declared with plain
// types, so that no system header is needed here; exported as "_DllMain@12".

#include <cstdint>

#include "api/surface/client_table.h"

namespace {

constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

}  // namespace

extern "C" int __stdcall DllMain(void* /*instance*/, unsigned long reason, void* /*reserved*/) {
  if (reason == kProcessAttach) zel::LibraryAttach();
  if (reason == kProcessDetach) zel::LibraryDetach();
  return 1;  // TRUE in every case; thread attach and detach need nothing
}
