// Processes on Windows. A program is started from the directory of the module that contains
// this code (GetModuleFileNameW of the DLL or executable), by its full path, never through the
// search path that CreateProcess would otherwise walk (current directory included). Paths stay
// in wide characters from the module's name to CreateProcessW: a folder whose name has
// characters outside the ANSI code page has no narrow form that leads back to it.

#include "platform/process.h"

#include <cstring>
#include <string>

#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

DWORD WindowsClass(PriorityClass priorityClass) {
  switch (priorityClass) {
    case PriorityClass::kNormal:
      return NORMAL_PRIORITY_CLASS;
    case PriorityClass::kHigh:
      return HIGH_PRIORITY_CLASS;
    case PriorityClass::kRealtime:
      return REALTIME_PRIORITY_CLASS;
  }
  return NORMAL_PRIORITY_CLASS;
}

// Where this very function lives decides the module.
void ModuleMarker() {}

// The full file name of this module, of any length; "" when it cannot be found.
std::wstring ModuleFileName() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ModuleMarker), &module)) {
    return {};
  }
  // A name that fills the buffer may have been cut: try again with a larger one, up to the
  // longest path the system has (32767 characters).
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return name;
    }
    if (name.size() > 32767) return {};
    name.resize(name.size() * 2);
  }
}

std::wstring ModuleDirectoryWide() {
  std::wstring file = ModuleFileName();
  size_t separator = file.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return {};
  // The root of a drive keeps its separator ("C:\"), like "/" on Linux.
  if (separator == 2 && file[1] == L':') return file.substr(0, 3);
  return file.substr(0, separator);
}

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// "" when the text is not valid UTF-8.
std::wstring FromUtf8(const char* text) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));  // without the NUL
  return out;
}

}  // namespace

std::string ModuleDirectory() { return ToUtf8(ModuleDirectoryWide()); }

bool StartProgramBesideModule(const char* programName, PriorityClass priorityClass) {
  if (programName == nullptr || programName[0] == '\0' ||
      std::strpbrk(programName, "\\/:") != nullptr || std::strcmp(programName, ".") == 0 ||
      std::strcmp(programName, "..") == 0) {
    return false;
  }
  std::wstring name = FromUtf8(programName);
  std::wstring path = ModuleDirectoryWide();
  if (name.empty() || path.empty()) return false;
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += name;
  // As the system's own search does: a name without an extension gets ".exe".
  if (name.find(L'.') == std::wstring::npos) path += L".exe";
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;

  // The command line is the bare program name, as the program expects to be called.
  std::wstring commandLine = name;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No inherited handles; DETACHED_PROCESS keeps a console program off the caller's console
  // (a GUI program such as the server has none either way).
  DWORD flags = WindowsClass(priorityClass) | DETACHED_PROCESS;
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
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
