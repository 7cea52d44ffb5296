// How a context's cancellation reaches a thread that is blocked somewhere it cannot watch the
// context itself: inside a socket call or a driver's statement (CancelGuard), or waiting for
// a pool's free connection (PoolWake).
#pragma once

#include <memory>
#include <mutex>

#include "internal/core/context.h"

namespace core {

// Runs `interrupt` once if `ctx` is cancelled while armed (a socket shut down, a query
// cancelled), at once if it already is. The context may run the callback after the hook is
// removed, so the state is shared and disarmed under its lock before the guarded resource is
// reused or closed. `interrupt` runs under that lock, on whichever thread cancels.
template <class Interrupt>
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, Interrupt interrupt)
      : st(std::make_shared<State>(std::move(interrupt))) {
    hook = std::make_unique<CancelHook>(ctx, [s = st] {
      std::lock_guard lock(s->mu);
      if (!s->armed) return;
      s->fired = true;
      s->interrupt();
    });
  }
  ~CancelGuard() { Disarm(); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

  // Whether the interrupt ran; a resource it ran on must not be reused.
  bool Fired() const {
    std::lock_guard lock(st->mu);
    return st->fired;
  }
  // Stops a later cancellation from reaching the resource; returns Fired().
  bool Disarm() {
    bool fired;
    {
      std::lock_guard lock(st->mu);
      st->armed = false;
      fired = st->fired;
    }
    hook.reset();
    return fired;
  }

 private:
  struct State {
    explicit State(Interrupt interrupt) : interrupt(std::move(interrupt)) {}
    std::mutex mu;
    Interrupt interrupt;
    bool armed = true;   // guarded by mu
    bool fired = false;  // guarded by mu
  };
  std::shared_ptr<State> st;
  std::unique_ptr<CancelHook> hook;
};

// Wakes a pool's waiting borrowers when a borrower's context is cancelled, so that it sees
// the cancellation rather than waiting out its time. Armed only once a borrower has to wait:
// most never do, and registering takes the context's lock.
class PoolWake {
 public:
  // With `lock` held on pool->mu, while pool->cv is what the caller waits on. The first call
  // registers the wake-up and returns true: the lock was let go meanwhile (an already
  // cancelled context runs the callback at once, which takes it), so the caller looks at the
  // pool again before it waits. Later calls return false. The pool is held weakly: a borrower's
  // context never keeps it alive.
  template <class Pool>
  bool Arm(const Context& ctx, std::unique_lock<std::mutex>& lock,
           const std::shared_ptr<Pool>& pool) {
    if (hook) return false;
    std::weak_ptr<Pool> weak = pool;
    lock.unlock();
    hook = std::make_unique<CancelHook>(ctx, [weak] {
      if (auto p = weak.lock()) {
        std::lock_guard l(p->mu);
        p->cv.notify_all();
      }
    });
    lock.lock();
    return true;
  }

 private:
  std::unique_ptr<CancelHook> hook;
};

}  // namespace core
