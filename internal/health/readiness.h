// Whether this pod should get traffic: its stores answered a cheap check lately and it is not
// draining. The checks run on a thread of this record's own, every `interval`, each bounded by
// `bound`, so that a probe only reads the last result. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace health {

struct Check {
  std::string name;  // as the 503 body names it, e.g. "redis database 4"
  std::function<core::Status(const core::Context&)> probe;
};

class Readiness {
 public:
  Readiness(std::vector<Check> checks, std::chrono::milliseconds interval,
            std::chrono::milliseconds bound);
  ~Readiness();  // Stop()
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Called with the new answer of Ready() whenever it changes, from the checking thread or
  // from StartDrain's caller. Set before Start.
  void OnChange(std::function<void(bool ready)> fn);
  // Every store counts as up until its first check says otherwise: start-up has just proved
  // them all.
  void Start();
  void Stop();
  // From now on not ready, for good.
  void StartDrain();

  bool Ready() const;
  // Empty when ready; otherwise one line naming what is down, or "draining".
  std::string NotReadyReason() const;

 private:
  void loop();
  void changed();

  const std::vector<Check> checks;
  const std::chrono::milliseconds interval;
  const std::chrono::milliseconds bound;
  std::function<void(bool)> onChange;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> down;  // guarded by mu; one per check
  bool draining = false;   // guarded by mu
  bool stopping = false;   // guarded by mu
  std::mutex changeMu;     // held while a change is read and told
  bool lastReady = true;   // guarded by changeMu: what onChange was last told
  std::thread thread;
};

}  // namespace health
