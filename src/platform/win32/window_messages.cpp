// Window messages on Windows: registered messages, PostMessageA and SendMessageA to real
// windows. A MessageWindow is a message-only window (parent HWND_MESSAGE): it needs no
// display, and it belongs to the thread that creates it, which is the thread that reads it.

#include "platform/window_messages.h"

#include <cstring>
#include <mutex>
#include <new>

#include "platform/event.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

constexpr size_t kMaxNameLength = 255;
constexpr const char* kClassName = "ZEL_MessageWindow";
constexpr uint32_t kCapacity = MessageWindow::kCapacity;

// Messages sent to the window reach the window procedure while Read pumps, posted ones come
// out of the thread's queue; both wait in the ring until Read hands them out.
struct WindowImpl {
  HWND hwnd = nullptr;
  uint32_t head = 0;
  uint32_t tail = 0;
  WindowMessage ring[kCapacity];
};

void Keep(WindowImpl* impl, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (impl->tail - impl->head >= kCapacity) return;  // only sent messages can pile up here
  impl->ring[impl->tail % kCapacity] =
      WindowMessage{msg, static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam)};
  ++impl->tail;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* impl = reinterpret_cast<WindowImpl*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  // The system's own messages (creation, destruction, ...) lie below WM_USER.
  if (impl != nullptr && msg >= WM_USER) {
    Keep(impl, msg, wParam, lParam);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

bool RegisterWindowClass() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClassName;
    registered =
        RegisterClassExA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  });
  return registered;
}

}  // namespace

uint32_t RegisterMessage(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > kMaxNameLength) return 0;
  return RegisterWindowMessageA(name);
}

bool PostWindowMessage(WindowHandle window, uint32_t msg, uint32_t wParam, uint32_t lParam) {
  // PostMessageA with no window would post to the calling thread's own queue.
  if (window == 0) return false;
  return PostMessageA(win32::ToHwnd(window), msg, wParam, static_cast<LPARAM>(lParam)) != 0;
}

bool SendWindowMessage(WindowHandle window, uint32_t msg, uint32_t wParam, uint32_t lParam) {
  if (window == 0 || !IsWindow(win32::ToHwnd(window))) return false;
  SendMessageA(win32::ToHwnd(window), msg, wParam, static_cast<LPARAM>(lParam));
  return true;
}

MessageWindow::~MessageWindow() { Destroy(); }

bool MessageWindow::Create() {
  if (impl_ != nullptr || !RegisterWindowClass()) return false;
  auto* impl = new (std::nothrow) WindowImpl;
  if (impl == nullptr) return false;
  impl->hwnd = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
  if (impl->hwnd == nullptr) {
    delete impl;
    return false;
  }
  SetWindowLongPtrA(impl->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
  impl_ = impl;
  handle_ = win32::FromHwnd(impl->hwnd);
  return true;
}

bool MessageWindow::Read(WindowMessage& out, uint32_t timeoutMs) {
  auto* impl = static_cast<WindowImpl*>(impl_);
  if (impl == nullptr) return false;
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (impl->tail != impl->head) {
      out = impl->ring[impl->head % kCapacity];
      ++impl->head;
      return true;
    }
    // Sent messages reach the window procedure inside PeekMessageA; a posted one comes out.
    MSG msg{};
    if (PeekMessageA(&msg, impl->hwnd, 0, 0, PM_REMOVE)) {
      Keep(impl, msg.message, msg.wParam, msg.lParam);
      continue;
    }
    if (impl->tail != impl->head) continue;  // a sent one
    DWORD waitMs = INFINITE;
    if (timeoutMs != kInfinite) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      waitMs = static_cast<DWORD>(deadline - now);
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void MessageWindow::Destroy() {
  auto* impl = static_cast<WindowImpl*>(impl_);
  if (impl == nullptr) return;
  SetWindowLongPtrA(impl->hwnd, GWLP_USERDATA, 0);
  DestroyWindow(impl->hwnd);
  delete impl;
  impl_ = nullptr;
  handle_ = 0;
}

}  // namespace zel::platform
