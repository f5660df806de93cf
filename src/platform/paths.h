#pragma once
// Where a user's configuration lives. On Linux the prefix is a directory in the manner of
// Wine's WINEPREFIX: $ZEL_PREFIX, else $HOME/.zel. On Windows it is the Windows directory.

#include <string>

namespace zel::platform {

// Absolute path of the prefix directory, without a trailing separator; empty when none can
// be determined. The directory itself need not exist.
std::string PrefixDirectory();

// Path of `fileName` inside the prefix directory (e.g. "VRXRP32.INI"); empty when there is
// no prefix or no file name.
std::string ConfigFilePath(const char* fileName);

// The directory that holds the prefix's named objects as files (on Linux its private runtime
// directory, with a trailing '/'); empty where named objects are not files (Windows) or when
// there is no prefix. Says nothing about whether the directory exists or may be used.
std::string RuntimeDirectoryPath();

}  // namespace zel::platform
