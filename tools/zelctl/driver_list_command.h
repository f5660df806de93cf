#pragma once
// `zelctl driver-list add FILE NAME` and `zelctl driver-list remove FILE NAME`: the vendor
// list RP121032.INI edited by the rules of driver_registry.h. Exit 0 when the list is as
// asked (also when nothing had to change), 1 with a message when the file cannot be read or
// written, 2 for a name that is not an API library name.

#include <string>

namespace zel::ctl {

// Lists `name` in the vendor list `file` (`add`) or takes it out; answers the exit code.
int EditDriverList(bool add, const std::string& file, const std::string& name);

}  // namespace zel::ctl
