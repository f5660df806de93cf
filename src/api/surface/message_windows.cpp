#include "api/surface/message_windows.h"

#include <memory>
#include <mutex>

#include "platform/window_messages.h"

namespace zel {
namespace {

constexpr int kMaxWindows = 64;

struct WindowRegistry {
  std::mutex mutex;
  // Shared with readers, so that a window destroyed while another thread reads it stays
  // valid until that read returns.
  std::shared_ptr<platform::MessageWindow> windows[kMaxWindows];
};

WindowRegistry& Registry() {
  static WindowRegistry* registry = new WindowRegistry;  // never destroyed: used at exit
  // At a normal exit the windows the application left open go too (their named objects
  // would otherwise stay behind); a read still under way keeps its own reference.
  static struct CloseAtExit {
    ~CloseAtExit() {
      std::lock_guard lock(registry->mutex);
      for (auto& window : registry->windows) window.reset();
    }
  } closeAtExit;
  return *registry;
}

std::shared_ptr<platform::MessageWindow> Find(uint32_t handle) {
  if (handle == 0) return nullptr;
  WindowRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  for (auto& window : registry.windows) {
    if (window && window->Handle() == handle) return window;
  }
  return nullptr;
}

}  // namespace

uint32_t CreateMessageWindow() {
  auto window = std::make_shared<platform::MessageWindow>();
  if (!window->Create()) return 0;
  WindowRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  for (auto& entry : registry.windows) {
    if (!entry) {
      entry = window;
      return window->Handle();
    }
  }
  return 0;
}

bool ReadMessageWindow(uint32_t window, ZEL_WindowMessage* message, uint32_t timeoutMs) {
  std::shared_ptr<platform::MessageWindow> target = Find(window);
  if (!target || message == nullptr) return false;
  platform::WindowMessage taken{};
  if (!target->Read(taken, timeoutMs)) return false;
  message->message = taken.msg;
  message->wParam = taken.wParam;
  message->lParam = taken.lParam;
  return true;
}

void DestroyMessageWindow(uint32_t window) {
  std::shared_ptr<platform::MessageWindow> target;
  {
    WindowRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (auto& entry : registry.windows) {
      if (entry && entry->Handle() == window) {
        target = std::move(entry);
        entry.reset();
      }
    }
  }
  // The window goes with the last reference: a read in another thread keeps it until it
  // returns.
}

}  // namespace zel
