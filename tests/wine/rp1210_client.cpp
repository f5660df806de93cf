// rp1210_client: the end-to-end test's Windows application. Run by tests/wine/run-e2e under
// Wine, with the simulated adapter behind COM1; it uses VRXRP32.dll as an application does:
//
//   1. LoadLibraryA("VRXRP32.dll"); every RP1210A function by its plain and its decorated name
//      (GetProcAddress), both leading to the same code, and "_DllMain@12";
//   2. version texts and error texts;
//   3. the INI file errors: none in the Windows directory (202), another vendor's (206), a
//      device without a section (134); then the shipped INI (argument 1) is put in its place;
//   4. a J1939 client with a notification window connects through COM1, which makes the
//      library start zelserv.exe from its own directory; all filters pass; the adapter's
//      periodic message is received byte for byte, arrivals told by a message that zelserv
//      posts to the client's window;
//      a message is sent with blocking until the adapter confirms it, and one with a transmit
//      notification, which arrives as a posted message;
//   5. with ZEL_PTY_CARRIER_FILE set (the pty shim's carrier detect), the carrier drops and
//      returns: requests answer 142 meanwhile, and work (with traffic) again afterwards;
//   6. the client disconnects, and the server ends by itself: no zelserv.exe process and no
//      "ConnectMgrMem" remain.
//
// Prints one line per step; exit code 0 when every check held, 1 at the first that did not.
// Argument 1: the shipped VRXRP32.INI (a Windows path), or "-" for an installed driver: then
// VRXRP32.dll must come from the system folder, the VRXRP32.INI that the Windows directory
// holds is used as it is (step 3 is left out) and stays. Argument 2 (optional): the count of
// received messages to wait for (default 3). Argument 3 (optional, with "-"), a mode:
//   pair         one of two clients, a 32-bit and a 64-bit one, connected at the same time to
//                one server: each waits for the other (named events), the hardware status
//                counts both, each receives the other's transmission (sent from its own
//                source address) as the server loops it back, and the server ends once both
//                have gone;
//   hold         after the first messages, waits (connected) until the file named by
//                ZEL_TEST_HOLD_FILE (a Windows path) is gone, then goes on;
//   hold-loaded  waits the same way with the library only loaded, then ends (exit 0).

#include <windows.h>

// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ConnectProc = int16_t(__stdcall*)(HWND, int16_t, const char*, int32_t, int32_t, int16_t);
using DisconnectProc = int16_t(__stdcall*)(int16_t);
using SendMessageProc = int16_t(__stdcall*)(int16_t, const char*, int16_t, int16_t, int16_t);
using ReadMessageProc = int16_t(__stdcall*)(int16_t, char*, int16_t, int16_t);
using SendCommandProc = int16_t(__stdcall*)(int16_t, int16_t, char*, int16_t);
using HardwareStatusProc = int16_t(__stdcall*)(int16_t, char*, int16_t, int16_t);
using ReadVersionProc = void(__stdcall*)(char*, char*, char*, char*);
using ErrorMsgProc = int16_t(__stdcall*)(int16_t, char*);

// The periodic message of the simulated adapter (zelsim --gen, see run-e2e): PGN FEF1,
// priority 6, source 0x21, global destination, eight data bytes.
const uint8_t kGeneratedJ1939[] = {0xF1, 0xFE, 0x00, 0x06, 0x21, 0xFF, 0x01,
                                   0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
// What the client sends: PGN FECA from source 0x33 to 0x44, priority 3.
const uint8_t kSentJ1939[] = {0xCA, 0xFE, 0x00, 0x03, 0x33, 0x44, 0xAA, 0xBB, 0xCC};

[[noreturn]] void Fail(const char* what, long long got) {
  std::printf("FAILED: %s (got %lld)\n", what, got);
  std::fflush(stdout);
  std::exit(1);
}

void Check(bool ok, const char* what, long long got = 0) {
  if (!ok) Fail(what, got);
}

void Step(const char* text) {
  std::printf("ok: %s\n", text);
  std::fflush(stdout);
}

std::string IniPath() {
  char directory[MAX_PATH];
  UINT n = GetWindowsDirectoryA(directory, sizeof directory);
  return std::string(directory, n) + "\\VRXRP32.INI";
}

void WriteIni(const char* text) {
  HANDLE h = CreateFileA(IniPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(h != INVALID_HANDLE_VALUE, "write VRXRP32.INI", GetLastError());
  DWORD written = 0;
  WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(h);
}

int CountProcesses(const char* exeName) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (_stricmp(entry.szExeFile, exeName) == 0) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

bool MappingExists(const char* name) {
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

// Polls `done` every 10 ms for up to `ms`.
template <typename Done>
bool WaitFor(Done done, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= end) return done();
    Sleep(10);
  }
}

// A message-only window of this thread for the library's notifications, and a wait for one
// posted message (other messages are taken and dropped).
HWND CreateNotificationWindow() {
  return CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

bool WaitForPosted(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG m{};
    while (PeekMessageA(&m, window, 0, 0, PM_REMOVE)) {
      if (m.message == msg && m.wParam == wParam && m.lParam == lParam) return true;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
  }
}

struct Api {
  ConnectProc connect;
  DisconnectProc disconnect;
  SendMessageProc sendMessage;
  ReadMessageProc readMessage;
  SendCommandProc sendCommand;
  HardwareStatusProc hardwareStatus;
  ReadVersionProc readVersion;
  ErrorMsgProc errorMsg;
};

// Both names of a function: present, and the same code.
FARPROC Resolve(HMODULE library, const char* plain, const char* decorated) {
  FARPROC a = GetProcAddress(library, plain);
  FARPROC b = GetProcAddress(library, decorated);
  if (a == nullptr || b == nullptr || a != b) {
    std::printf("FAILED: %s %p, %s %p\n", plain, reinterpret_cast<void*>(a), decorated,
                reinterpret_cast<void*>(b));
    std::exit(1);
  }
  return a;
}

template <typename T>
T As(FARPROC p) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(p));
}

Api LoadApi(HMODULE library) {
  Api api{};
  api.connect =
      As<ConnectProc>(Resolve(library, "RP1210_ClientConnect", "_RP1210_ClientConnect@24"));
  api.disconnect =
      As<DisconnectProc>(Resolve(library, "RP1210_ClientDisconnect", "_RP1210_ClientDisconnect@4"));
  api.sendMessage =
      As<SendMessageProc>(Resolve(library, "RP1210_SendMessage", "_RP1210_SendMessage@20"));
  api.readMessage =
      As<ReadMessageProc>(Resolve(library, "RP1210_ReadMessage", "_RP1210_ReadMessage@16"));
  api.sendCommand =
      As<SendCommandProc>(Resolve(library, "RP1210_SendCommand", "_RP1210_SendCommand@16"));
  api.hardwareStatus = As<HardwareStatusProc>(
      Resolve(library, "RP1210_GetHardwareStatus", "_RP1210_GetHardwareStatus@16"));
  api.readVersion =
      As<ReadVersionProc>(Resolve(library, "RP1210_ReadVersion", "_RP1210_ReadVersion@16"));
  api.errorMsg = As<ErrorMsgProc>(Resolve(library, "RP1210_GetErrorMsg", "_RP1210_GetErrorMsg@8"));
  Check(GetProcAddress(library, "_DllMain@12") != nullptr, "_DllMain@12 is exported");
  return api;
}

void CheckTexts(const Api& api) {
  char major[8], minor[8], apiMajor[8], apiMinor[8];
  for (char* b : {major, minor, apiMajor, apiMinor}) std::memset(b, 'x', 8);
  api.readVersion(major, minor, apiMajor, apiMinor);
  Check(std::memcmp(major, "2x", 2) == 0 && std::memcmp(minor, "26x", 3) == 0 &&
            std::memcmp(apiMajor, "2x", 2) == 0 && std::memcmp(apiMinor, "0x", 2) == 0,
        "versions 2, 26, 2, 0 without terminator");
  char text[81];
  Check(api.errorMsg(129, text) == 0, "text of 129");
  Check(std::strcmp(text, "The client ID is not valid.") == 0, "text of 129 reads");
  Check(api.errorMsg(1, text) == 154, "code without a text answers 154");
  Check(std::strcmp(text, "The error code could not be identified.") == 0, "text of unknown codes");
}

void CheckIniErrors(const Api& api) {
  DeleteFileA(IniPath().c_str());
  int16_t r = api.connect(nullptr, 1, "J1939", 0, 0, 0);
  Check(r == 202, "no VRXRP32.INI answers 202", r);
  WriteIni("[VendorInformation]\r\nName=Another Vendor\r\n");
  r = api.connect(nullptr, 1, "J1939", 0, 0, 0);
  Check(r == 206, "another vendor's INI answers 206", r);
}

// Sets carrier detect of the simulated cable: the file that the pty shim reads (a Linux path,
// reached through Wine's drive Z:).
// Waits until the hold file (ZEL_TEST_HOLD_FILE) is gone, up to 10 minutes.
void Hold() {
  const char* file = std::getenv("ZEL_TEST_HOLD_FILE");
  Check(file != nullptr, "ZEL_TEST_HOLD_FILE is set");
  Step("holding");
  Check(WaitFor([&] { return GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES; }, 600000),
        "the hold file went away");
  Step("released");
}

// The pair's rendezvous: this client's event ("ZelTestPair<bits><step>") is set, the other
// client's awaited.
void MeetTheOther(const char* step) {
  const int bits = static_cast<int>(sizeof(void*) * 8);
  char own[32];
  char other[32];
  std::snprintf(own, sizeof own, "ZelTestPair%d%s", bits, step);
  std::snprintf(other, sizeof other, "ZelTestPair%d%s", bits == 64 ? 32 : 64, step);
  HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, own);
  HANDLE theirs = CreateEventA(nullptr, TRUE, FALSE, other);
  Check(mine != nullptr && theirs != nullptr, "pair events", GetLastError());
  SetEvent(mine);
  Check(WaitForSingleObject(theirs, 300000) == WAIT_OBJECT_0, "the other client came");
  std::printf("ok: met the %d-bit client (%s)\n", bits == 64 ? 32 : 64, step);
  std::fflush(stdout);
  // Left open: the other client may not have seen this one's event yet.
}

// The pair's exchange: the message sent from this client's source address (0x32 or 0x64) is
// confirmed, and the other client's one arrives here.
void ExchangeWithTheOther(const Api& api, int16_t id) {
  const uint8_t ownSource = sizeof(void*) == 8 ? 0x64 : 0x32;
  const uint8_t otherSource = sizeof(void*) == 8 ? 0x32 : 0x64;
  uint8_t message[sizeof kSentJ1939];
  std::memcpy(message, kSentJ1939, sizeof message);
  message[4] = ownSource;
  int16_t r = api.sendMessage(id, reinterpret_cast<const char*>(message), sizeof message, 0, 1);
  Check(r == 0, "blocking send confirmed by the adapter", r);
  message[4] = otherSource;
  message[5] = 0xFF;  // PGN FECA is a broadcast (PDU2) one: receivers see the global address
  char buffer[256];
  Check(WaitFor(
            [&] {
              int16_t n = api.readMessage(id, buffer, sizeof buffer, 0);
              Check(n >= 0, "read", n);
              return n == 4 + static_cast<int>(sizeof message) &&
                     std::memcmp(buffer + 4, message, sizeof message) == 0;
            },
            120000),
        "the other client's message arrived");
  Step("sent, and received the other client's message");
}

void SetCarrier(const char* file, bool on) {
  std::string path = std::string("Z:") + file;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(h != INVALID_HANDLE_VALUE, "write the carrier file", GetLastError());
  DWORD written = 0;
  WriteFile(h, on ? "1" : "0", 1, &written, nullptr);
  CloseHandle(h);
}

// Carrier detect drops: the server reports the adapter lost and requests answer 142; it
// comes back: requests work again and received traffic flows again.
void CheckCarrierChanges(const Api& api, int16_t id, const char* carrierFile) {
  SetCarrier(carrierFile, false);
  int16_t r = 0;
  Check(WaitFor([&] { return (r = api.sendCommand(3, id, nullptr, 0)) == 142; }, 20000),
        "requests answer 142 once carrier detect dropped", r);
  Step("carrier lost: requests answer 142");
  SetCarrier(carrierFile, true);
  Check(WaitFor([&] { return (r = api.sendCommand(3, id, nullptr, 0)) == 0; }, 30000),
        "requests work again once carrier detect returned", r);
  char buffer[256];
  while (api.readMessage(id, buffer, sizeof buffer, 0) > 0) {
  }
  Check(WaitFor([&] { return api.readMessage(id, buffer, sizeof buffer, 0) > 0; }, 30000),
        "traffic again after the adapter came back");
  Step("carrier back: requests and traffic again");
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: rp1210_client SHIPPED-INI [MESSAGES]\n");
    return 2;
  }
  const int wanted = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool installed = std::strcmp(argv[1], "-") == 0;
  const char* mode = argc > 3 ? argv[3] : "";
  const bool pair = std::strcmp(mode, "pair") == 0;

  HMODULE library = LoadLibraryA("VRXRP32.dll");
  Check(library != nullptr, "LoadLibraryA(VRXRP32.dll)", GetLastError());
  const Api api = LoadApi(library);
  Step("VRXRP32.dll loaded; 8 functions by both names, and _DllMain@12");
  if (installed) {
    char file[MAX_PATH];
    char system[MAX_PATH];
    DWORD n = GetModuleFileNameA(library, file, sizeof file);
    UINT m = GetSystemDirectoryA(system, sizeof system);
    Check(n > 0 && m > 0 && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, file, -1,
                                           (std::string(system, m) + "\\VRXRP32.dll").c_str(),
                                           -1) == CSTR_EQUAL,
          "VRXRP32.dll comes from the system folder");
    std::printf("ok: loaded %s\n", file);
  }
  if (std::strcmp(mode, "hold-loaded") == 0) {
    Hold();
    FreeLibrary(library);
    return 0;
  }
  CheckTexts(api);
  Step("version and error texts");
  int16_t r = 0;
  if (!installed) {
    CheckIniErrors(api);
    Check(CopyFileA(argv[1], IniPath().c_str(), FALSE) != 0, "copy the shipped INI",
          GetLastError());
    r = api.connect(nullptr, 9, "J1939", 0, 0, 0);
    Check(r == 134, "a device without a section answers 134", r);
    Step("INI errors 202, 206 and 134");
  }

  if (!pair) {
    Check(CountProcesses("zelserv.exe") == 0, "no server before the first connect",
          CountProcesses("zelserv.exe"));
  }
  // The names of the shipped INI's MessageString and ErrorString.
  const HWND window = CreateNotificationWindow();
  Check(window != nullptr, "notification window", GetLastError());
  const UINT messageId = RegisterWindowMessageA("ZelRP1210AMessage");
  const UINT errorId = RegisterWindowMessageA("ZelRP1210AError");
  const int16_t id = api.connect(window, 1, "J1939", 0, 0, 0);
  Check(id >= 0 && id <= 15, "J1939 client connected through COM1", id);
  Check(WaitFor([] { return CountProcesses("zelserv.exe") == 1; }, 30000),
        "one zelserv.exe runs", CountProcesses("zelserv.exe"));
  Step("connected; zelserv.exe runs");
  if (pair) MeetTheOther("connected");

  char status[16] = {};
  r = api.hardwareStatus(id, status, sizeof status, 0);
  Check(r == 0 && status[1] == (pair ? 2 : 1), "hardware status counts the clients", status[1]);
  r = api.sendCommand(3, id, nullptr, 0);
  Check(r == 0, "all filters pass", r);
  int received = 0;
  char buffer[256];
  // zelserv posts to this process's window when a message waits for the client.
  Check(WaitForPosted(window, messageId, 145, 255, 30000), "message notification posted");
  Step("PostMessageA from zelserv reached the client's window");
  Check(WaitFor(
            [&] {
              int16_t n = api.readMessage(id, buffer, sizeof buffer, 0);
              Check(n >= 0, "read", n);
              if (n == 0) return false;
              Check(n == 4 + static_cast<int>(sizeof kGeneratedJ1939) &&
                        std::memcmp(buffer + 4, kGeneratedJ1939, sizeof kGeneratedJ1939) == 0,
                    "received message byte for byte", n);
              return ++received >= wanted;
            },
            30000),
        "messages received in time", received);
  std::printf("ok: %d J1939 messages received\n", received);

  if (std::strcmp(mode, "hold") == 0) Hold();
  if (const char* carrier = std::getenv("ZEL_PTY_CARRIER_FILE"))
    CheckCarrierChanges(api, id, carrier);
  if (pair) {
    ExchangeWithTheOther(api, id);
    MeetTheOther("exchanged");
  }

  r = api.sendMessage(id, reinterpret_cast<const char*>(kSentJ1939), sizeof kSentJ1939, 0, 1);
  Check(r == 0, "blocking send confirmed by the adapter", r);
  r = api.sendMessage(id, reinterpret_cast<const char*>(kSentJ1939), sizeof kSentJ1939, 1, 0);
  Check(r >= 1 && r <= 127, "notified send answers its notification id", r);
  Check(WaitForPosted(window, errorId, 145, r, 30000), "transmit notification posted", r);
  Step("J1939 messages sent: blocking, and with a transmit notification");

  r = api.disconnect(id);
  Check(r == 0, "disconnect", r);
  Check(WaitFor([] { return CountProcesses("zelserv.exe") == 0; }, 30000),
        "zelserv.exe ended by itself", CountProcesses("zelserv.exe"));
  Check(WaitFor([] { return !MappingExists("ConnectMgrMem"); }, 30000), "ConnectMgrMem is gone");
  Step("disconnected; the server ended by itself");
  DestroyWindow(window);
  FreeLibrary(library);
  if (!installed) DeleteFileA(IniPath().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
