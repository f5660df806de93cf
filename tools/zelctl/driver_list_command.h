#pragma once
// `zelctl driver-list add FILE NAME` and `zelctl driver-list remove FILE NAME`: the vendor
// list RP121032.INI edited by the rules of driver_registry.h. Exit 0 when the list is as
// asked (also when nothing had to change), 1 with a message when the file cannot be read or
// written, 2 for a name that is not an API library name.

#include <functional>

namespace CLI {
class App;
}

namespace zel::ctl {

// Adds the subcommand to `app`; when the command line chooses it, `action` is set to what
// runs it and gives the exit code.
void AddDriverListCommand(CLI::App& app, std::function<int()>& action);

}  // namespace zel::ctl
