// libFuzzer target for the message-window queue as other processes may leave it: the header
// of a real window's named queue (capacity, head, tail, closed) and of the prefix's table of
// registered names (count, next handle, the last name) are overwritten with the input, then
// posts, reads and registrations run against them.
//
// Input: 16 bytes of window header words (capacity, head, tail, closed), 8 bytes of name
// table words (count, nextWindow), 32 bytes of a name, then one opcode byte per operation.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_prefix.h"
#include "platform/shared_memory.h"
#include "platform/window_messages.h"

namespace {

using namespace zel::platform;

constexpr uint32_t kQueueOffsetCapacity = 4;
constexpr uint32_t kQueueOffsetClosed = 16;
constexpr uint32_t kTableSize = 16 + 1024 * 256;

struct Windows {
  Windows() {
    zel::fuzz::FuzzPrefix::Get();
    if (RegisterMessage("ZelFuzzFirst") == 0 || !window.Create()) __builtin_trap();
    char name[16];
    std::snprintf(name, sizeof name, "ZEL_Wnd%08X", window.Handle());
    queue = SharedMemory::OpenExisting(name);
    table = SharedMemory::OpenExisting("ZEL_WndMsgNames");
    if (!queue.IsOpen() || !table.IsOpen() || table.Size() < kTableSize) __builtin_trap();
  }
  MessageWindow window;
  SharedMemory queue;
  SharedMemory table;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Windows* w = new Windows;
  if (size < 56) return 0;
  auto* q = static_cast<uint8_t*>(w->queue.Data());
  auto* t = static_cast<uint8_t*>(w->table.Data());
  std::memcpy(q + kQueueOffsetCapacity, data, 16);
  std::memcpy(t + 4, data + 16, 8);
  // The last name of the table, with no terminator of its own when the input has none.
  std::memcpy(t + kTableSize - 256, data + 24, 32);

  for (size_t p = 56; p < size; ++p) {
    const uint8_t op = data[p];
    switch (op % 5) {
      case 0:
        PostWindowMessage(w->window.Handle(), 0xC000u + op, op, static_cast<uint32_t>(p));
        break;
      case 1: {
        WindowMessage m{};
        w->window.Read(m, 0);
        break;
      }
      case 2: {
        char name[8] = {'Z', 'f', static_cast<char>('a' + op % 26), 0};
        const uint32_t id = RegisterMessage(name);
        if (id != 0 && (id < 0xC000u || id >= 0xC000u + 1024)) __builtin_trap();
        break;
      }
      case 3:
        // The window's own reader may have closed it meanwhile; open it again.
        std::memset(q + kQueueOffsetClosed, 0, 4);
        break;
      default:
        std::memcpy(q + 8 + (op & 4), &p, 4);
        break;
    }
  }
  std::memset(q + kQueueOffsetClosed, 0, 4);
  return 0;
}
