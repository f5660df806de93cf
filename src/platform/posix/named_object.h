#pragma once
// Store of named objects on Linux: each named object (shared memory, mutex, event) is one
// file in the runtime directory, named as the object, mapped MAP_SHARED.
//
// Lifetime follows Windows: every handle holds a shared flock on its file, so a file on
// which an exclusive flock succeeds has no live holder (they closed it or died) and counts
// as absent. Create-or-open, open, exists and close all run under an exclusive flock on the
// directory's lock file ".lock", taken through a descriptor opened for that call (flock
// belongs to an open file description, so threads of one process exclude each other too).
// The last handle to close removes the file; a file left by holders that died is removed or
// recreated by the next call that meets it.
//
// File layout (little-endian):
//   0   u32  magic 0x4F4C455A ("ZELO")
//   4   u32  kind (ObjectKind): names are one namespace, as on Windows, and opening a name
//            as another kind than it was created with fails
//   8   u32  payload size in bytes
//   12  u32  reserved, 0
//   PayloadOffset(kind): the payload (64 for mutexes and events, 4096 for shared memory,
//            so that shared memory starts on a page)

#include <cstdint>
#include <string>

namespace zel::platform::posix {

enum class ObjectKind : uint32_t { kSharedMemory = 1, kMutex = 2, kEvent = 3 };

enum class OpenMode { kCreateOrOpen, kOpenExisting };

// Runs on the creator, under the directory lock, before any other process can open the
// object; the payload is zero-filled. Answers false to abandon the creation.
using ObjectInit = bool (*)(void* payload, uint32_t size, void* user);

struct NamedObject {
  int fd = -1;
  void* base = nullptr;  // the whole file, mapped
  size_t mapLength = 0;
  void* payload = nullptr;
  uint32_t payloadSize = 0;
  bool alreadyExisted = false;
  std::string directory;  // runtime directory path, for the removal at the last close
  std::string name;
};

// A name the store takes: not empty, at most kMaxObjectName bytes, no '/', not starting with
// '.' (those names are the store's own, like ".lock").
constexpr size_t kMaxObjectName = 255;
bool ValidObjectName(const char* name);

// Creates or opens `name`. A new object gets `payloadSize` bytes; an existing one keeps its
// size, except that mutexes and events must have exactly `payloadSize`. Answers false on any
// failure (bad name, size 0, refused runtime directory, wrong kind, foreign file, ...), with
// `out` untouched.
bool OpenNamedObject(const char* name, ObjectKind kind, uint32_t payloadSize, OpenMode mode,
                     ObjectInit init, void* user, NamedObject* out);

// Unmaps and closes; removes the file when this was its last live handle. `obj` is reset.
void CloseNamedObject(NamedObject* obj);

// Removes the runtime directory `directory` when nothing but its lock file is left in it
// (for what else lives there, such as the sockets of the virtual devices, when it goes).
void RemoveDirectoryWhenEmpty(const std::string& directory);

// Removes every object file of `directory` that no live process holds, then the directory
// when nothing else is left in it. Nothing when the directory does not exist.
void RemoveLeftovers(const std::string& directory);

// True when a live object `name` of `kind` exists.
bool NamedObjectExists(const char* name, ObjectKind kind);

}  // namespace zel::platform::posix
