/*
 * Runs the driver-list add or remove command: rejects a bad name with exit 2, edits the list
 * through the driver registry, then prints its message and exits 0 or 1.
 */
#include "zelctl/driver_list_command.h"

#include <cstdio>
#include <string>

#include "zelctl/driver_registry.h"

namespace zel::ctl {

int EditDriverList(bool add, const std::string& file, const std::string& name) {
  // Checked here so that a bad name exits 2 before any file is read.
  if (!IsDriverName(name)) {
    std::fprintf(stderr, "zelctl: '%s' is not an API library name (letters, digits and _)\n",
                 name.c_str());
    return 2;
  }
  std::string message;
  const bool done =
      add ? AddDriverEntry(file, name, message) : RemoveDriverEntry(file, name, message);
  std::fprintf(done ? stdout : stderr, "%s%s\n", done ? "" : "zelctl: ", message.c_str());
  return done ? 0 : 1;
}

}  // namespace zel::ctl
