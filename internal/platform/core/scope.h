// Run a cleanup on every way out of a scope; Release() commits and skips it.
#pragma once

#include <utility>

namespace core {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) f_();
  }
  void Release() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace core
