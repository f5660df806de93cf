// The platform-independent part of TempPrefix: saving the variables it replaces.

#include <cstdlib>

#include "support/temp_prefix.h"

namespace zel::test {

TempPrefix::SavedVariable TempPrefix::Save(const char* name) {
  SavedVariable saved{name, {}, false};
  if (const char* old = std::getenv(name)) {
    saved.value = old;
    saved.present = true;
  }
  return saved;
}

}  // namespace zel::test
