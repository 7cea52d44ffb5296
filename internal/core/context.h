// Cancellation contexts: every operation that waits on a store or a peer takes one first.
// A context is cancelled by its CancelFunc or by its parent's cancellation, and may carry a
// deadline (the earliest of its own and its parent's). Cheap to copy; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded": the two ways a context ends.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root of every tree: never cancelled, no deadline.
  static Context Background();

  // ErrCanceled after cancellation, ErrDeadlineExceeded once the deadline has passed,
  // otherwise nothing.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; true when it has ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends (cancellation or deadline).
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is). A deadline that
  // passes does not run it: whoever waits on a deadline sees it through Err() or Wait().
  // The returned id removes the callback again with RemoveOnCancel; ids are never 0.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state(std::move(state)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  static std::pair<Context, CancelFunc> derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// Runs a context's OnCancel registration for the lifetime of a scope.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> fn) : ctx(ctx), id(ctx.OnCancel(std::move(fn))) {}
  ~CancelHook() { ctx.RemoveOnCancel(id); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context ctx;
  uint64_t id;
};

}  // namespace core
