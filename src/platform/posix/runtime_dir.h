#pragma once
// The private runtime directory of a prefix (Linux only): where every named object of the
// prefix lives as one file, and where the virtual devices bind their sockets.
//
//   <root>/zel-<uid>-<hash>/      root: $ZEL_RUNTIME_ROOT, else $XDG_RUNTIME_DIR when it is
//                                       a directory of ours with mode 0700 (no other user
//                                       can take a name in it), else /dev/shm
//                                 uid: the effective user id in decimal
//                                 hash: 8 lower-case hex digits, FNV-1a (32 bit) of the
//                                       prefix's absolute path (PrefixDirectory())
//
// ZEL_RUNTIME_ROOT exists for tests, which need a root where they may plant directories of the
// wrong owner or mode; users leave it unset. The directory is created with mode 0700 and used
// only while it is a real directory (not a symlink), owned by us, with mode exactly 0700;
// otherwise every named object fails closed.

#include <string>

namespace zel::platform::posix {

// The path the runtime directory has for the current prefix, with a trailing '/'; empty when
// there is no prefix. Says nothing about whether the directory exists or may be used.
std::string RuntimeDirectoryPath();

// Opens the runtime directory of `path` (as RuntimeDirectoryPath() gives it), creating it
// when absent. Answers a descriptor opened O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC (the caller
// closes it), or -1 when the directory is refused or cannot be made.
int OpenRuntimeDirectory(const std::string& path);

// The same for the current prefix.
int OpenRuntimeDirectory();

}  // namespace zel::platform::posix
