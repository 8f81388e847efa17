// One owning type per Win32 resource: move-only, closed exactly once.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

namespace core {

template <class T, auto Close, intptr_t Invalid = 0>
class Unique {
 public:
  Unique() = default;
  explicit Unique(T v) : v_(v) {}
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& o) noexcept : v_(o.release()) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Unique() { reset(); }

  T get() const { return v_; }
  explicit operator bool() const { return v_ != InvalidValue(); }
  T release() { return std::exchange(v_, InvalidValue()); }
  void reset(T v = InvalidValue()) {
    if (v_ != InvalidValue()) Close(v_);
    v_ = v;
  }
  /// Closes what is held and returns the address for an API that fills in a new value.
  T* put() {
    reset();
    return &v_;
  }

 private:
  static T InvalidValue() { return (T)(Invalid); }  // NOLINT: INVALID_HANDLE_VALUE is a cast
  T v_ = InvalidValue();
};

inline void CloseHandleValue(HANDLE h) { ::CloseHandle(h); }
inline void CloseKey(HKEY k) { ::RegCloseKey(k); }

using UniqueHandle = Unique<HANDLE, &CloseHandleValue>;      // OpenProcess, CreateEvent: NULL on failure
using UniqueFile = Unique<HANDLE, &CloseHandleValue, -1>;    // CreateFileW, toolhelp: INVALID_HANDLE_VALUE
using UniqueHkey = Unique<HKEY, &CloseKey>;

}  // namespace core
