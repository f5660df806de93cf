#pragma once
// The real VRXRP32 library as an application loads it: dlopen of libVRXRP32.so from the
// directory of the test binary (the build's bin/, where zelserv is too), every exported
// function looked up by name. Load it after the test's TempPrefix exists: the library takes
// its shared values from the prefix when it is loaded. Unloading disconnects its clients.

#include <string>

#include "zel/rp1210a.h"

namespace zel::test {

class Rp1210Library {
 public:
  // Loads bin/libVRXRP32.so, or the copy at `path` when given.
  explicit Rp1210Library(const std::string& path = {});
  ~Rp1210Library();
  Rp1210Library(const Rp1210Library&) = delete;
  Rp1210Library& operator=(const Rp1210Library&) = delete;

  // True when the library loaded and every function was found.
  bool Loaded() const { return loaded_; }
  // Unloads now (dlclose); the functions below are null afterwards.
  void Unload();
  const std::string& Error() const { return error_; }

  // The build's copy of the library.
  static std::string DefaultPath();

  decltype(&RP1210_ClientConnect) ClientConnect = nullptr;
  decltype(&RP1210_ClientDisconnect) ClientDisconnect = nullptr;
  decltype(&RP1210_SendMessage) SendMessage = nullptr;
  decltype(&RP1210_ReadMessage) ReadMessage = nullptr;
  decltype(&RP1210_SendCommand) SendCommand = nullptr;
  decltype(&RP1210_GetHardwareStatus) GetHardwareStatus = nullptr;
  decltype(&RP1210_ReadVersion) ReadVersion = nullptr;
  decltype(&RP1210_GetErrorMsg) GetErrorMsg = nullptr;
  decltype(&RP1210_ReadDetailedVersion) ReadDetailedVersion = nullptr;
  decltype(&RP1210_GetLastErrorMsg) GetLastErrorMsg = nullptr;
  decltype(&RP1210_Ioctl) Ioctl = nullptr;
  decltype(&ZEL_CreateMessageWindow) CreateMessageWindow = nullptr;
  decltype(&ZEL_ReadWindowMessage) ReadWindowMessage = nullptr;
  decltype(&ZEL_RegisterWindowMessage) RegisterWindowMessage = nullptr;
  decltype(&ZEL_DestroyMessageWindow) DestroyMessageWindow = nullptr;

 private:
  void* handle_ = nullptr;
  bool loaded_ = false;
  std::string error_;
};

// Writes `text` to <prefix>/VRXRP32.INI (the prefix of ZEL_PREFIX).
void WriteIni(const std::string& text);
// The INI that the project ships (config/VRXRP32.INI), as text.
std::string ShippedIni();

}  // namespace zel::test
