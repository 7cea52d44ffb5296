// Ownership checked, not only written down: state that one thread owns is claimed by it, and
// PUSHER_OWNED(cond) at an entry point ends the process with the place and the calling thread's
// name when `cond` does not hold. Checked in builds without NDEBUG (the test builds); a release
// build compiles the checks out, leaving nothing on the hot path.
#pragma once

#include <atomic>
#include <thread>

namespace core {

// The thread that owns some state: the one that last called Claim().
class ThreadOwner {
 public:
  // By the owning thread, before it touches the state.
  void Claim() { id.store(std::this_thread::get_id(), std::memory_order_release); }
  bool Current() const { return id.load(std::memory_order_acquire) == std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id> id{};
};

[[noreturn]] void OwnerCheckFailed(const char* cond, const char* file, int line);

}  // namespace core

#ifdef NDEBUG
#define PUSHER_OWNED(cond) static_cast<void>(0)
#else
#define PUSHER_OWNED(cond) \
  ((cond) ? static_cast<void>(0) : ::core::OwnerCheckFailed(#cond, __FILE__, __LINE__))
#endif
