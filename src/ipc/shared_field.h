#pragma once
// Reading and writing single fields of the shared block that other processes change at any
// time: each access is one whole, untorn load or store.

#include <atomic>

namespace zel {

template <typename T>
T LoadShared(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
void StoreShared(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace zel
