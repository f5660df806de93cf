#pragma once
// `zelctl setup [--port DEVICE] [--com N] [--prefix DIR] [--ini FILE] [--replace-ini]`: the
// user's prefix made ready (user_setup.h). Exit 0 when everything is in place (warnings about
// the port included), 1 when a step failed.

#include <functional>

namespace CLI {
class App;
}

namespace zel::ctl {

// Adds the subcommand to `app`; when chosen, `action` is set to what runs it.
void AddSetupCommand(CLI::App& app, std::function<int()>& action);

}  // namespace zel::ctl
