#pragma once
// `zelctl setup [--port DEVICE] [--com N] [--prefix DIR] [--ini FILE] [--replace-ini]`: the
// user's prefix made ready (user_setup.h). Exit 0 when everything is in place (warnings about
// the port included), 1 when a step failed.

#include "zelctl/user_setup.h"

namespace zel::ctl {

// Sets the prefix up as `options` say (an empty prefix: the default one; no template: the
// installed one) and prints what it did.
int RunSetup(SetupOptions options);

}  // namespace zel::ctl
