// Processes on Windows. A program is started from the directory of the module that contains
// this code (GetModuleFileName of the DLL or executable), by its full path, never through the
// search path that CreateProcessA would otherwise walk (current directory included).

#include "platform/process.h"

#include <cstring>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

DWORD WindowsClass(PriorityClass priorityClass) {
  switch (priorityClass) {
    case PriorityClass::Normal:
      return NORMAL_PRIORITY_CLASS;
    case PriorityClass::High:
      return HIGH_PRIORITY_CLASS;
    case PriorityClass::Realtime:
      return REALTIME_PRIORITY_CLASS;
  }
  return NORMAL_PRIORITY_CLASS;
}

// Where this very function lives decides the module.
void ModuleMarker() {}

}  // namespace

std::string ModuleDirectory() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&ModuleMarker), &module)) {
    return {};
  }
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(module, path, sizeof path);
  if (n == 0 || n >= sizeof path) return {};  // failed, or cut
  std::string file(path, n);
  size_t separator = file.find_last_of("\\/");
  if (separator == std::string::npos) return {};
  // The root of a drive keeps its separator ("C:\"), like "/" on Linux.
  if (separator == 2 && file[1] == ':') return file.substr(0, 3);
  return file.substr(0, separator);
}

bool StartProgramBesideModule(const char* programName, PriorityClass priorityClass) {
  if (programName == nullptr || programName[0] == '\0' ||
      std::strpbrk(programName, "\\/:") != nullptr || std::strcmp(programName, ".") == 0 ||
      std::strcmp(programName, "..") == 0) {
    return false;
  }
  std::string directory = ModuleDirectory();
  if (directory.empty()) return false;
  std::string path = directory;
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += programName;
  // As the system's own search does: a name without an extension gets ".exe".
  if (std::strchr(programName, '.') == nullptr) path += ".exe";
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;

  // The command line is the bare program name, as the program expects to be called.
  std::string commandLine(programName);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No inherited handles; DETACHED_PROCESS keeps a console program off the caller's console
  // (a GUI program such as the server has none either way).
  DWORD flags = WindowsClass(priorityClass) | DETACHED_PROCESS;
  if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      nullptr, &startup, &info)) {
    return false;
  }
  // Nothing is kept: the program runs on by itself.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

bool SetOwnPriorityClass(PriorityClass priorityClass) {
  return SetPriorityClass(GetCurrentProcess(), WindowsClass(priorityClass)) != 0;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace zel::platform
