/*
 * Probes the checks in turn on one thread and keeps a down flag for each, from which readiness is
 * computed on demand. Both the loop and a drain end in changed(), which calls back only when the
 * answer flips. mu is never held while a probe or the callback runs.
 */
#include "internal/health/readiness.h"

#include "internal/core/log.h"
#include "internal/core/threads.h"

namespace health {

// `down` is sized from the member, since the parameter has been moved from by then.
Readiness::Readiness(std::vector<Check> checks, std::chrono::milliseconds interval,
                     std::chrono::milliseconds bound)
    : checks(std::move(checks)), interval(interval), bound(bound), down(this->checks.size()) {}

Readiness::~Readiness() { Stop(); }

void Readiness::OnChange(std::function<void(bool)> fn) { onChange = std::move(fn); }

void Readiness::Start() {
  thread = core::Threads::Start(
      {"readiness", "main", "the last result of each check", "PING and SELECT 1 every interval"},
      [this] { loop(); });
}

void Readiness::Stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  // Not joinable before Start or after an earlier Stop, so the destructor may repeat it.
  if (thread.joinable()) thread.join();
}

void Readiness::StartDrain() {
  {
    std::lock_guard lock(mu);
    draining = true;
  }
  changed();
}

bool Readiness::Ready() const { return NotReadyReason().empty(); }

std::string Readiness::NotReadyReason() const {
  std::lock_guard lock(mu);
  if (draining) return "draining";
  std::string names;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (down[i]) names += (names.empty() ? "" : ", ") + checks[i].name;
  }
  return names.empty() ? "" : "down: " + names;
}

void Readiness::changed() {
  // One caller at a time, from reading the state to telling it: a check that read "ready"
  // just before a drain began must not tell it after the drain's "not ready".
  std::lock_guard telling(changeMu);
  bool ready = Ready();
  if (ready == lastReady) return;
  lastReady = ready;
  // Still under changeMu: the callback must not call StartDrain, which would lock it again.
  if (onChange) onChange(ready);
}

void Readiness::loop() {
  while (true) {
    {
      std::unique_lock lock(mu);
      // Waiting comes first, so the first probes run one interval after Start; a stop during a
      // round is noticed only after its last probe.
      if (cv.wait_for(lock, interval, [&] { return stopping; })) return;
    }
    for (size_t i = 0; i < checks.size(); ++i) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), bound);
      auto st = checks[i].probe(ctx);
      cancel();
      bool wasDown;
      {
        std::lock_guard lock(mu);
        wasDown = down[i];
        down[i] = !st;
      }
      // Only a flip is logged, not every failed round.
      if (!st && !wasDown) {
        core::log::Warn("store check failed", {{"store", checks[i].name}, {"error", st.error()}});
      } else if (st && wasDown) {
        core::log::Info("store check passed", {{"store", checks[i].name}});
      }
    }
    changed();
  }
}

}  // namespace health
