#include "internal/endpoint/drain.h"

#include <cerrno>
#include <ctime>
#include <string>

#include "internal/core/log.h"
#include "internal/endpoint/ws_endpoint.h"
#include "internal/hub/hub.h"

namespace pusher {

namespace {

// Waits for SIGINT or SIGTERM until `until`; whether one came.
bool waitSignal(const sigset_t& signals, std::chrono::steady_clock::time_point until) {
  while (true) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&signals, nullptr, &ts) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace

void Drain(Server& server, const Hub& hub, std::chrono::milliseconds period,
           const sigset_t& signals) {
  constexpr auto lateBound = std::chrono::seconds(12);  // two closing handshakes and then some
  server.StartDrain();
  auto conns = server.OpenConnections();
  core::log::Info("draining connections", {{"connections", static_cast<int64_t>(conns.size())},
                                           {"period", std::to_string(period.count()) + "ms"}});
  const auto start = std::chrono::steady_clock::now();
  bool hurry = period.count() == 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!hurry && waitSignal(signals, start + period * i / conns.size())) {
      core::log::Info("second signal: closing the remaining connections at once");
      hurry = true;
    }
    conns[i]->GoAway();
  }
  conns.clear();
  const auto until = std::chrono::steady_clock::now() + lateBound;
  // Done once every connection is gone, the hub has taken each disconnect and the presence
  // removals (and leaves) they started have completed.
  while (server.OpenCount() > 0 || hub.DisconnectsHandled() < server.EndedCount() ||
         hub.InFlight() > 0) {
    if (std::chrono::steady_clock::now() >= until) {
      core::log::Warn("drain ended with connections still open",
                      {{"connections", static_cast<int64_t>(server.OpenCount())}});
      break;
    }
    // Signals now change nothing; they only shorten this pause.
    waitSignal(signals, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  }
}

}  // namespace pusher
