#pragma once
// Where a port name of the configuration ("COM1", "\\.\ZEL1", ...) leads on this platform.
// On Linux the prefix directory holds a dosdevices/ folder of links, in the manner of Wine:
// - "COMn" (n from 1, no leading zero; letters in any case) opens dosdevices/comn when that
//   entry exists (even as a dangling link), else /dev/ttyS<n-1>;
// - "\\.\NAME" and any other bare name open dosdevices/<name in lower case> (the COM rule does
//   not apply after "\\.\");
// - a name starting with '/' is a path and is used as it stands.
// On Windows the name is the device name itself.

#include <string>

namespace zel::platform {

// Longest port name accepted: the connection block keeps 20 bytes with the terminator.
constexpr size_t kMaxPortNameLength = 19;

// The path to open for `portName`; "" when the name is refused: null, empty, longer than
// kMaxPortNameLength, "\\.\" alone, or a bare name that is "." or ".." or contains '/' (it
// would lead out of dosdevices/).
std::string ResolvePortPath(const char* portName);

}  // namespace zel::platform
