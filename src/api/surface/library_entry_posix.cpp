// Load and unload of the library on ELF systems: the loader runs these when the library is
// mapped and when it is unmapped (dlclose, or the end of the process).

#include "api/surface/client_table.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() { zel::LibraryAttach(); }

__attribute__((destructor)) void OnLibraryUnload() { zel::LibraryDetach(); }

}  // namespace
