#pragma once
// Processes: this process's identity and priority class, and starting a program that is
// installed beside this module (the server beside the library that starts it).

#include <cstdint>
#include <string>

namespace zel::platform {

// Scheduling class of a whole process, in the Windows sense. Where the system does not allow
// a class (raising priority usually needs a privilege), the process keeps its current one.
enum class PriorityClass { kNormal, kHigh, kRealtime };

// Absolute directory, without a trailing separator, of the module (shared library or
// executable) that contains this code, in UTF-8; "" when it cannot be found.
std::string ModuleDirectory();

// Starts `<ModuleDirectory()>/<programName>` without arguments, never through a search path,
// detached from the caller (not its child, no console, inherited descriptors closed), with
// the caller's environment and current directory and the priority class as far as allowed.
// False when the program cannot be started (missing, not executable, a name with a path
// separator, or any system failure).
bool StartProgramBesideModule(const char* programName, PriorityClass priorityClass);

// Moves every thread of this process into the class; false when the system refused it.
bool SetOwnPriorityClass(PriorityClass priorityClass);

uint32_t CurrentProcessId();

}  // namespace zel::platform
