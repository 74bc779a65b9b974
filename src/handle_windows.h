// Move-only owners for Win32 handles. Both NULL and INVALID_HANDLE_VALUE
// count as empty, and closing keeps GetLastError() as it was, so an owner
// going out of scope on an error path does not overwrite the code that the
// caller is about to read.
#pragma once

#include <windows.h>

#include <utility>

namespace quorvel {

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle h) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return Traits::IsValid(h_); }
  explicit operator bool() const { return valid(); }
  Handle get() const { return h_; }
  Handle release() { return std::exchange(h_, Traits::Null()); }
  void reset(Handle h = Traits::Null()) {
    Handle old = std::exchange(h_, h);
    if (Traits::IsValid(old)) {
      DWORD saved = ::GetLastError();
      Traits::Close(old);
      ::SetLastError(saved);
    }
  }
  // For out-parameters: closes what is held and returns the slot.
  Handle* receive() {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::Null();
};

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};
struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::CloseServiceHandle(h); }
};
struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::RegCloseKey(h); }
};
struct LibraryTraits {
  using Handle = HMODULE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::FreeLibrary(h); }
};

using ScopedKernelHandle = ScopedHandle<KernelHandleTraits>;
using ScopedServiceHandle = ScopedHandle<ServiceHandleTraits>;
using ScopedRegKey = ScopedHandle<RegKeyTraits>;
using ScopedLibrary = ScopedHandle<LibraryTraits>;

}  // namespace quorvel
