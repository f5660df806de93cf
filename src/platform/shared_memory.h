#pragma once
// Named shared memory: one object per name, shared by every process of the user that opens
// the same name. The first opener creates it zero-filled at the size it asks for; later
// openers get the existing object at its existing size, whatever size they ask for. The
// object disappears when the last handle to it is closed, also when its holders died.

#include <cstdint>
#include <utility>

namespace zel::platform {

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(SharedMemory&& other) noexcept
      : view_(std::exchange(other.view_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        alreadyExisted_(std::exchange(other.alreadyExisted_, false)),
        handle_(std::exchange(other.handle_, -1)) {}
  SharedMemory& operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
      Close();
      view_ = std::exchange(other.view_, nullptr);
      size_ = std::exchange(other.size_, 0);
      alreadyExisted_ = std::exchange(other.alreadyExisted_, false);
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object or opens the existing one. A size of 0, a name the object store
  // cannot take, or any failure gives a closed object (IsOpen() false), never a crash.
  static SharedMemory CreateOrOpen(const char* name, uint32_t size) {
    return CreateOrOpen(name, size, nullptr, nullptr);
  }
  // Runs on the object's creator only, on the zero-filled view, before any other process can
  // open the object: no opener ever sees it uninitialised.
  using InitProc = void (*)(void* data, uint32_t size, void* user);
  // As above; when this call creates the object, `init(data, size, user)` runs on it first.
  static SharedMemory CreateOrOpen(const char* name, uint32_t size, InitProc init, void* user);
  // Opens an existing object only; closed when there is none.
  static SharedMemory OpenExisting(const char* name);
  // True when a live object of that name exists (some process holds a handle to it).
  static bool Exists(const char* name);

  bool IsOpen() const { return view_ != nullptr; }
  // True when CreateOrOpen found the object already there (its contents were kept).
  bool AlreadyExisted() const { return alreadyExisted_; }
  void* Data() const { return view_; }
  // Size of the mapped object: the creator's size.
  uint32_t Size() const { return size_; }
  void Close();

 private:
  void* view_ = nullptr;
  uint32_t size_ = 0;
  bool alreadyExisted_ = false;
  intptr_t handle_ = -1;  // backend handle (file descriptor or HANDLE)
};

// Removes what processes that died left of the current prefix's named objects (objects that
// no live process holds), then the prefix's runtime directory when nothing is left in it.
// Nothing to do where named objects go with their last holder by themselves (Windows).
void RemoveLeftoverObjects();

}  // namespace zel::platform
