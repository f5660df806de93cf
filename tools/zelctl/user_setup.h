#pragma once
// `zelctl setup`: makes a user's configuration prefix ready for the library and for RP1210
// clients that discover drivers through the vendor list, in one idempotent step:
//   <prefix>/                  created ($ZEL_PREFIX, else ~/.zel)
//   <prefix>/dosdevices/       created; with a port given, comN -> that port
//   <prefix>/VRXRP32.INI       the shipped template, unless a file is there already
//   <prefix>/RP121032.INI      lists VRXRP32 (an existing list, in any case of its name, is
//                              edited and keeps every other entry)
//   RP121032.ini, VRXRP32.ini  links to the upper-case files, and VRXRP32.dll a link to the
//   VRXRP32.dll                library: the names Linux RP1210 clients open, case and all
// Running it again changes nothing and says so.

#include <string>
#include <vector>

namespace zel::ctl {

struct SetupOptions {
  std::string prefix;       // the configuration prefix
  std::string iniTemplate;  // the VRXRP32.INI to copy; empty: none found (an error if needed)
  std::string library;      // the library file VRXRP32.dll should lead to; empty: no link
  std::string port;         // the device COM`comNumber` should lead to; empty: no link
  int comNumber = 1;
  bool replaceIni = false;  // copy the template over an existing VRXRP32.INI
};

// One line per step: what was done, or found already done. A line that starts with "warning:"
// reports something the user has to do (a port that cannot be opened by this user).
struct SetupReport {
  bool ok = true;
  std::vector<std::string> lines;
};

SetupReport SetUpPrefix(const SetupOptions& options);

// The default prefix: $ZEL_PREFIX, else $HOME/.zel.
std::string DefaultPrefix();

}  // namespace zel::ctl
