/*
 * Contexts form a tree in which an end travels downwards: WithCancel leaves a callback with the
 * parent, and End on the parent runs it and ends the child with the same error. A deadline ends a
 * context through one shared timer thread. Links between parent and child are weak, so neither
 * keeps the other alive, and callbacks run without the context's lock because they may call back
 * into it.
 */
#include "internal/platform/core/context.h"

#include <vector>

#include "internal/platform/core/background.h"

namespace core {

const Error& ErrCanceled() {
  static const char tag = 0;
  static const Error e = MakeSentinel("context canceled", &tag);
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const char tag = 0;
  static const Error e = MakeSentinel("context deadline exceeded", &tag);
  return e;
}

struct ContextAccess {
  static void End(Context& c, const Error& why) { c.End(why); }
  static void SetDeadline(Context& c, Context::TimePoint t) { c.deadline_ = t; }
  static void SetParent(Context& c, const Ctx& parent, uint64_t token) {
    c.parent_ = parent;
    c.parentToken_ = token;
  }
};

namespace {

// One thread serves every deadline of the process; it holds the contexts weakly, so a context that
// is gone before its deadline costs nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: the thread outlives main
    return *timer;
  }

  void Add(Context::TimePoint when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      // Without its thread no deadline would ever fire: a process that cannot start one is broken.
      if (!Go([this] { Run(); })) std::terminate();
    }
    queue_.emplace(when, std::move(ctx));
    // The new deadline may be earlier than the one Run is waiting for, so it must wake and look at
    // the head of the queue again.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // End runs callbacks, and one that sets a new deadline would need this lock in Add.
      lock.unlock();
      if (Ctx c = weak.lock()) ContextAccess::End(*c, ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::TimePoint, std::weak_ptr<Context>> queue_;
  bool started_ = false;
};

}  // namespace

Ctx Context::Background() {
  static const Ctx bg = std::make_shared<Context>();
  return bg;
}

Context::~Context() {
  // Takes the callback out of the parent, which would otherwise collect one for every child that
  // is gone.
  if (auto p = parent_.lock()) p->RemoveOnDone(parentToken_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// On a context that has already ended, f runs at once on the calling thread and the token is 0.
uint64_t Context::OnDone(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const uint64_t token = nextToken_++;
      callbacks_.emplace(token, std::move(f));
      return token;
    }
  }
  f();
  return 0;
}

// Does not wait for a callback that End has already taken out; that one still runs.
void Context::RemoveOnDone(uint64_t token) {
  std::lock_guard lock(mu_);
  callbacks_.erase(token);
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // Waits for settled_ and not for err_, so Done can be true while this still waits for callbacks.
  // Gives false when the time runs out.
  return cv_.wait_for(lock, d, [&] { return settled_; });
}

void Context::End(const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first reason stays; a later cancel or deadline changes nothing.
    if (err_) return;
    err_ = why;
    // Taking the callbacks out under the lock makes each run at most once.
    callbacks.swap(callbacks_);
  }
  // Waiters wake only once the callbacks have run (an aborted request is closed by then).
  for (auto& [token, f] : callbacks) f();
  {
    std::lock_guard lock(mu_);
    settled_ = true;
  }
  cv_.notify_all();
}

CancelContext WithCancel(const Ctx& parent) {
  auto child = std::make_shared<Context>();
  std::weak_ptr<Context> weak = child;
  const Ctx p = parent ? parent : Context::Background();
  // If the parent has already ended, this runs at once and the child is returned ended, with the
  // parent's error.
  const uint64_t token = p->OnDone([weak, p_weak = std::weak_ptr<Context>(p)] {
    auto c = weak.lock();
    auto pp = p_weak.lock();
    if (c && pp) {
      if (auto e = pp->Err()) ContextAccess::End(*c, *e);
    }
  });
  ContextAccess::SetParent(*child, p, token);
  // Needs no timer entry: the parent's own end reaches the child through the callback.
  if (auto pd = p->Deadline()) ContextAccess::SetDeadline(*child, *pd);
  return CancelContext{child, [weak] {
                         if (auto c = weak.lock()) ContextAccess::End(*c, ErrCanceled());
                       }};
}

CancelContext WithDeadline(const Ctx& parent, Context::TimePoint deadline) {
  const Ctx p = parent ? parent : Context::Background();
  // With the parent due in 5 seconds and a deadline in 10, the parent ends first, so a plain child
  // is enough.
  if (auto pd = p->Deadline(); pd && *pd <= deadline) return WithCancel(p);
  CancelContext cc = WithCancel(p);
  ContextAccess::SetDeadline(*cc.ctx, deadline);
  // A deadline already past ends the context before the caller gets it, without waiting for the
  // timer thread.
  if (std::chrono::steady_clock::now() >= deadline) {
    ContextAccess::End(*cc.ctx, ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Instance().Add(deadline, cc.ctx);
  }
  return cc;
}

CancelContext WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

Status SleepContext(const Ctx& ctx, std::chrono::milliseconds d) {
  // WaitFor gives true only after End has set the error, so Err has a value here.
  if (ctx->WaitFor(d)) return Fail(*ctx->Err());
  return {};
}

}  // namespace core
