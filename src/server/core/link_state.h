#pragma once
// The adapter link's state as the server's controller sees it.

#include <cstdint>

namespace zel {

enum class LinkState : uint8_t {
  kDown = 0,       // the adapter reported its link lost, or reconfiguration failed
  kUp = 1,         // a datalink was opened, or the adapter was reconfigured after coming back
  kRelinking = 2,  // the adapter is present again; the worker is reconfiguring it
  kIdle = 3,       // constructed, no datalink opened yet
  kDownload = 4,   // firmware download mode
};

}  // namespace zel
