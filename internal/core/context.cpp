/*
 * Implements cancellation as a tree of shared State objects, one per derived context. Cancelling a
 * state runs the callbacks registered on it, and a child registers one on its parent, so
 * cancellation travels down the tree. A child holds its parent strongly while the parent's
 * callback holds the child weakly, so there is no ownership cycle. Deadlines are not pushed: they
 * are compared with the clock when someone asks or waits.
 */
#include "internal/core/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace core {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  std::optional<Clock::time_point> deadline;  // fixed at construction
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;  // guarded by mu
  uint64_t nextID = 1;  // guarded by mu
  std::shared_ptr<State> parent;
  uint64_t parentHook = 0;

  // Callbacks are moved out under the lock and run after it is released, so they may use this
  // context again without deadlock. The flag makes a second call return at once.
  void cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(state->mu);
    if (state->cancelled) return ErrCanceled;
  }
  // Read without the lock because derive sets it before the state is shared. Cancellation is
  // checked first, so a context that is both cancelled and expired reports ErrCanceled.
  if (state->deadline && Clock::now() >= *state->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return state->deadline; }

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (state->deadline && *state->deadline < until) until = *state->deadline;
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, until, [&] { return state->cancelled; });
  // Done() locks the same non-recursive mutex through Err().
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock lock(state->mu);
  if (state->deadline) {
    state->cv.wait_until(lock, *state->deadline, [&] { return state->cancelled; });
  } else {
    state->cv.wait(lock, [&] { return state->cancelled; });
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lock(state->mu);
  uint64_t id = state->nextID++;
  if (state->cancelled) {
    lock.unlock();
    fn();
    return id;
  }
  state->callbacks.emplace_back(id, std::move(fn));
  return id;
}

// Does not wait for a callback that cancel() has already taken out of the list; that one may still
// run afterwards. An unknown id changes nothing.
void Context::RemoveOnCancel(uint64_t id) const {
  std::lock_guard lock(state->mu);
  auto& cbs = state->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

std::pair<Context, CancelFunc> Context::derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<State>();
  st->deadline = parent.state->deadline;
  if (deadline && (!st->deadline || *deadline < *st->deadline)) st->deadline = deadline;
  st->parent = parent.state;
  std::weak_ptr<State> weak = st;
  st->parentHook = parent.OnCancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  CancelFunc cancel = [st] {
    st->cancel();
    // Detach from the parent so that long-lived parents do not collect dead children.
    if (st->parent) Context(st->parent).RemoveOnCancel(st->parentHook);
  };
  return {Context(st), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::derive(parent, deadline);
}

}  // namespace core
