// Cancellation and deadlines for operations that wait, passed down from caller to callee:
// a context ends when it is cancelled, when its deadline passes or when its parent ends, and every
// operation that waits on the network or another process watches one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/core/error.h"

namespace core {

/// "context canceled" and "context deadline exceeded": compare with Error::Is.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;
using Ctx = std::shared_ptr<Context>;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// The context that never ends.
  static Ctx Background();

  bool Done() const;
  /// Why the context ended; empty while it has not.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }

  /// Runs `f` once when the context ends, on the thread that ends it; at once (on this thread)
  /// when it has ended already. Returns a token for RemoveOnDone.
  uint64_t OnDone(std::function<void()> f);
  /// Forgets a callback that has not run yet. Safe to call after it ran.
  void RemoveOnDone(uint64_t token);

  /// Waits until the context has ended and its callbacks have run, or `d` passes. True when it has.
  bool WaitFor(std::chrono::milliseconds d) const;

  // Use WithCancel, WithTimeout or WithDeadline.
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  friend struct ContextAccess;
  void End(const Error& why);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  bool settled_ = false;  // ended and every callback has run
  std::optional<TimePoint> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextToken_ = 1;
  // The parent's registration for this child, removed when this context is destroyed.
  std::weak_ptr<Context> parent_;
  uint64_t parentToken_ = 0;
};

/// A context and the function that ends it. Calling `cancel` more than once is harmless; call it
/// when the operation is over so the parent forgets the child.
struct CancelContext {
  Ctx ctx;
  std::function<void()> cancel;
};

CancelContext WithCancel(const Ctx& parent);
CancelContext WithDeadline(const Ctx& parent, Context::TimePoint deadline);
CancelContext WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout);

/// Sleeps for `d` or until the context ends; returns the context's error when it ended first.
Status SleepContext(const Ctx& ctx, std::chrono::milliseconds d);

}  // namespace core
