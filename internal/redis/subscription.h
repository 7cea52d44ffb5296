// A pattern subscription on a connection of its own, as Client::PSubscribe makes it, and the
// messages it delivers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/redis/client.h"

namespace redis {

// One message of a pattern subscription.
struct Message {
  std::string pattern;
  std::string channel;
  std::string payload;
};

// A pattern subscription that keeps itself alive: its own thread reads the connection, probes
// it with PING when it has been quiet, and after a lost connection reconnects and subscribes
// again, without its user noticing. Received messages wait in a delivery queue of 100; a
// message that finds the queue full for 60 seconds is dropped with an error line.
class Subscription {
 public:
  struct Tuning {
    size_t queueSize = 100;
    std::chrono::milliseconds deliveryWait{60000};
    std::chrono::milliseconds probeInterval{1000};
    std::chrono::milliseconds retryPause{250};
  };
  Subscription(Options options, std::string pattern, Tuning tuning);
  ~Subscription();  // Close()
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message; nothing when ctx ends or the subscription was closed.
  std::optional<Message> Receive(const Context& ctx);
  // Ends the subscription: its thread stops and Receive returns nothing from then on.
  void Close();
  // Whether the subscription is currently confirmed by the server (for tests and probes).
  bool Active() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace redis
