// Child processes of the tests on Windows (CreateProcessA): the same contract as the POSIX
// variant. A child killed with Kill(signal) ends with exit code 128 + signal, so that tests
// read the same codes on both platforms.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "support/child_process_internal.h"

namespace zel::test {
namespace {

// Process handles by process id: the header keeps only the id.
std::mutex& HandlesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<int, HANDLE>& Handles() {
  static std::map<int, HANDLE> handles;
  return handles;
}

HANDLE HandleOf(int pid) {
  std::lock_guard lock(HandlesMutex());
  auto it = Handles().find(pid);
  return it == Handles().end() ? nullptr : it->second;
}

void Forget(int pid) {
  std::lock_guard lock(HandlesMutex());
  auto it = Handles().find(pid);
  if (it == Handles().end()) return;
  CloseHandle(it->second);
  Handles().erase(it);
}

// One argument quoted by the rules that the C runtime's command-line parser undoes.
void AppendQuoted(std::string& line, const std::string& arg) {
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      line.append(backslashes * 2 + 1, '\\');
    else
      line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

// This process's environment without ZEL_TEST_CHILD, plus the child's name when given.
std::string EnvironmentBlock(const char* childName) {
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* p = strings; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
    if (_strnicmp(p, "ZEL_TEST_CHILD=", 15) == 0) continue;
    block.append(p);
    block += '\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsA(strings);
  if (childName != nullptr) {
    block += "ZEL_TEST_CHILD=";
    block += childName;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace

int SpawnChild(const std::string& path, const std::vector<std::string>& args,
               const char* childName) {
  std::string commandLine;
  AppendQuoted(commandLine, path);
  for (const std::string& a : args) {
    commandLine += ' ';
    AppendQuoted(commandLine, a);
  }
  std::string environment = EnvironmentBlock(childName);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                      environment.data(), nullptr, &startup, &info)) {
    return -1;
  }
  CloseHandle(info.hThread);
  int pid = static_cast<int>(info.dwProcessId);
  std::lock_guard lock(HandlesMutex());
  Handles()[pid] = info.hProcess;
  return pid;
}

void SetSelfPath(const char* argv0);

void SetSelfPath(const char* argv0) {
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  SelfPathStorage() = n > 0 && n < sizeof buf ? std::string(buf, n) : std::string(argv0);
}

// _putenv_s keeps the C runtime's copy (getenv) and the process environment (children) alike;
// an empty value removes the variable.
void SetEnvironment(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  HANDLE h = HandleOf(pid_);
  if (h == nullptr) return false;
  if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return true;
  Wait(std::chrono::milliseconds(0));
  return false;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ < -1) return status_;
  if (pid_ <= 0) return -1;
  HANDLE h = HandleOf(pid_);
  if (h == nullptr) return -1;
  DWORD ms = static_cast<DWORD>(std::min<long long>(timeout.count(), 0x7FFFFFFF));
  if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  status_ = GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
  Forget(pid_);
  pid_ = -pid_;  // remember that it ended
  return status_;
}

void ChildProcess::Kill(int signal) {
  if (pid_ <= 0) return;
  if (HANDLE h = HandleOf(pid_)) TerminateProcess(h, static_cast<UINT>(128 + signal));
}

}  // namespace zel::test
