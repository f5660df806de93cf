#pragma once
// The vendor list RP121032.INI, through which RP1210 clients discover the installed API
// libraries:
//   [RP1210Support]
//   APIImplementations=AAAA32,VRXRP32
// The first [RP1210Support] section and its first APIImplementations key decide, as for any
// INI reader; section, key and library names compare without regard to case and surrounding
// blanks. An edit changes only that one entry: every other entry, section, comment and byte
// stays as it was, line ends (CR LF or LF) included. The file is rewritten in place, so a
// link to it (rp121032.ini -> RP121032.INI) stays a link. Plain standard C++: the Windows
// installer runs the same code.

#include <string>

namespace zel::ctl {

// A library name fit for the list: letters, digits and '_' only (VRXRP32).
bool IsDriverName(const std::string& name);

// The list `text` with `name` added at the end of the entry (empty value: the name alone), or
// with a missing key or section added. Unchanged when the name is listed already (in any case).
// Added lines use the file's line end (CR LF for an empty text).
std::string WithDriverAdded(const std::string& text, const std::string& name);
// The list `text` without `name` (every occurrence, in any case); the other names keep their
// spelling and spacing. Unchanged when the name is not listed.
std::string WithDriverRemoved(const std::string& text, const std::string& name);

// Adds `name` to the list at `path`; a missing file is created. `message` says what was done
// ("added VRXRP32 to …", "… already lists VRXRP32") or why nothing could be: false then.
bool AddDriverEntry(const std::string& path, const std::string& name, std::string& message);
// Removes `name` from the list at `path`; a missing file, section, key or name is no failure
// and creates nothing. `message` as for AddDriverEntry.
bool RemoveDriverEntry(const std::string& path, const std::string& name, std::string& message);

}  // namespace zel::ctl
