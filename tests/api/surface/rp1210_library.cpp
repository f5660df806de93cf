/*
 * Loads the shared library with dlopen and fills each function-pointer member by looking up its
 * exported symbol with dlsym. Every missing name is recorded in one error string. Unload closes
 * the handle and nulls every pointer, and the destructor calls it. WriteIni and ShippedIni supply
 * the INI text that tests place under the prefix.
 */
#include "api/surface/rp1210_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace zel::test {
namespace {

// Casts the dlsym result to the member's pointer type. A missing symbol appends "missing <name>; "
// to error, so all absent names collect in one message.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr) error += std::string("missing ") + name + "; ";
  return fn != nullptr;
}

}  // namespace

// The directory of the running test binary, cut at its last '/', joined with the library's file
// name.
std::string Rp1210Library::DefaultPath() {
  const std::string& self = SelfPath();
  return self.substr(0, self.rfind('/')) + "/libVRXRP32.so";
}

Rp1210Library::Rp1210Library(const std::string& path) {
  // With RTLD_NOW, undefined symbols are resolved at load time, so a library that cannot be
  // completed fails here with the dlerror text rather than on a later call.
  handle_ = dlopen(path.empty() ? DefaultPath().c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = dlerror();
    return;
  }
  // The results are combined with &, so every lookup runs even after one fails and the error names
  // every missing function. loaded_ becomes true only when all fifteen are found.
  bool ok = Resolve(handle_, "RP1210_ClientConnect", ClientConnect, error_);
  ok &= Resolve(handle_, "RP1210_ClientDisconnect", ClientDisconnect, error_);
  ok &= Resolve(handle_, "RP1210_SendMessage", SendMessage, error_);
  ok &= Resolve(handle_, "RP1210_ReadMessage", ReadMessage, error_);
  ok &= Resolve(handle_, "RP1210_SendCommand", SendCommand, error_);
  ok &= Resolve(handle_, "RP1210_GetHardwareStatus", GetHardwareStatus, error_);
  ok &= Resolve(handle_, "RP1210_ReadVersion", ReadVersion, error_);
  ok &= Resolve(handle_, "RP1210_GetErrorMsg", GetErrorMsg, error_);
  ok &= Resolve(handle_, "RP1210_ReadDetailedVersion", ReadDetailedVersion, error_);
  ok &= Resolve(handle_, "RP1210_GetLastErrorMsg", GetLastErrorMsg, error_);
  ok &= Resolve(handle_, "RP1210_Ioctl", Ioctl, error_);
  ok &= Resolve(handle_, "ZEL_CreateMessageWindow", CreateMessageWindow, error_);
  ok &= Resolve(handle_, "ZEL_ReadWindowMessage", ReadWindowMessage, error_);
  ok &= Resolve(handle_, "ZEL_RegisterWindowMessage", RegisterWindowMessage, error_);
  ok &= Resolve(handle_, "ZEL_DestroyMessageWindow", DestroyMessageWindow, error_);
  loaded_ = ok;
}

Rp1210Library::~Rp1210Library() { Unload(); }

void Rp1210Library::Unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  loaded_ = false;
  ClientConnect = nullptr;
  ClientDisconnect = nullptr;
  SendMessage = nullptr;
  ReadMessage = nullptr;
  SendCommand = nullptr;
  GetHardwareStatus = nullptr;
  ReadVersion = nullptr;
  GetErrorMsg = nullptr;
  ReadDetailedVersion = nullptr;
  GetLastErrorMsg = nullptr;
  Ioctl = nullptr;
  CreateMessageWindow = nullptr;
  ReadWindowMessage = nullptr;
  RegisterWindowMessage = nullptr;
  DestroyMessageWindow = nullptr;
}

// Without ZEL_PREFIX the file is written to the current directory.
void WriteIni(const std::string& text) {
  const char* prefix = std::getenv("ZEL_PREFIX");
  std::ofstream(std::string(prefix != nullptr ? prefix : ".") + "/VRXRP32.INI") << text;
}

std::string ShippedIni() {
  std::ifstream file(ZEL_SOURCE_DIR "/config/VRXRP32.INI");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace zel::test
