#pragma once
// Window messages, the notification channel from the system to an application. On Windows
// these are real windows (RegisterWindowMessageA, PostMessageA, SendMessageA). On Linux a
// *message window* is a named queue "ZEL_Wnd%08X" of the prefix (its mutex is that name
// followed by "MTX", its auto-reset event by "EVT"); the window handle is the 32-bit number
// in the name. The library exports MessageWindow to applications as a small C extension.

#include <cstdint>

namespace zel::platform {

using WindowHandle = uint32_t;  // 0 is no window

struct WindowMessage {
  uint32_t msg;
  uint32_t wParam;
  uint32_t lParam;
};

// The message id of `name`: the same id for the same name, compared case-insensitively, in
// every process of the prefix, from 0xC000 up. 0 for a null, empty or over-long (> 255)
// name, or when no id is left. On Linux the ids live in the named table "ZEL_WndMsgNames";
// each registering process keeps it open, so ids stay stable while any of them runs.
uint32_t RegisterMessage(const char* name);

// Queues the message for `window` without waiting for its reader. False when the window does
// not exist (never created, destroyed, or its owner died) or its queue is full.
bool PostWindowMessage(WindowHandle window, uint32_t msg, uint32_t wParam, uint32_t lParam);

// Delivers the message to `window`: on Windows SendMessageA (waits until it was handled; used
// for progress bars), on Linux the same as PostWindowMessage.
bool SendWindowMessage(WindowHandle window, uint32_t msg, uint32_t wParam, uint32_t lParam);

// A window that receives messages: on Linux the queue of up to kCapacity messages that
// PostWindowMessage fills, read by its owner. Destroying it makes later posts fail.
class MessageWindow {
 public:
  static constexpr uint32_t kCapacity = 1024;

  MessageWindow() = default;
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // Makes a new window with a handle that no other live window of the prefix has. False on
  // failure or when this object already has a window.
  bool Create();
  // The window's handle; 0 before Create.
  WindowHandle Handle() const { return handle_; }
  // Takes the oldest message, waiting up to `timeoutMs` (0xFFFFFFFF: without time-out) for
  // one to arrive. False on time-out or when there is no window.
  bool Read(WindowMessage& out, uint32_t timeoutMs);
  // Destroys the window (also done by the destructor).
  void Destroy();

 private:
  void* impl_ = nullptr;  // backend state
  WindowHandle handle_ = 0;
};

}  // namespace zel::platform
