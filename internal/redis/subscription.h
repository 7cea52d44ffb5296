// Subscriptions on a connection of their own: to one pattern, as Client::PSubscribe makes it,
// or to a changing set of channels; and the messages they deliver.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/redis/client.h"

namespace redis {

// One message of a subscription (`pattern` empty for a channel subscription's).
struct Message {
  std::string pattern;
  std::string channel;
  std::string payload;
};

// Runs of messages handed straight to their user on the subscription's thread, instead of
// through its delivery queue: it takes what it can before `until` ends (the delivery wait, or
// the subscription's close) and leaves the rest in `run`, which is dropped as a full queue's
// messages are. It must not hold on to the thread longer.
using HandOver = std::function<void(std::vector<Message>& run, const Context& until)>;

// A pattern subscription that keeps itself alive: its own thread reads the connection, probes
// it with PING when it has been quiet, and after a lost connection reconnects and subscribes
// again, without its user noticing. Received messages wait in a delivery queue of 100; a
// message that finds the queue full for 60 seconds is dropped with an error line. What one read
// of the connection brings goes into the queue as one run.
class Subscription {
 public:
  struct Tuning {
    size_t queueSize = 100;
    std::chrono::milliseconds deliveryWait{60000};
    HandOver handOver;  // when set, messages skip the queue and Receive has none
    std::chrono::milliseconds probeInterval{1000};
    std::chrono::milliseconds retryPause{250};
  };
  Subscription(Options options, std::string pattern, Tuning tuning);
  ~Subscription();  // Close()
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message; nothing when ctx ends or the subscription was closed.
  std::optional<Message> Receive(const Context& ctx);
  // Every message waiting, at least one, in order (what `out` held is replaced); false when
  // ctx ends or the subscription was closed first.
  bool ReceiveMany(const Context& ctx, std::vector<Message>& out);
  // Ends the subscription: its thread stops and Receive returns nothing from then on.
  void Close();
  // Whether the subscription is currently confirmed by the server (for tests and probes).
  bool Active() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

// A subscription to the channels its user asks for, kept alive as Subscription keeps its
// pattern: a lost connection is dialled again and every channel asked for is subscribed again,
// many per SUBSCRIBE. Add and Remove never wait for Redis; from any thread.
class ChannelSubscription {
 public:
  struct Tuning {
    size_t queueSize = 100;
    std::chrono::milliseconds deliveryWait{60000};
    HandOver handOver;  // when set, messages skip the queue and Receive has none
    std::chrono::milliseconds probeInterval{1000};
    std::chrono::milliseconds retryPause{250};
    // How long a removed channel stays subscribed, so that one added again soon costs nothing.
    std::chrono::milliseconds removeDelay{5000};
    size_t channelsPerCommand = 1000;
  };
  // Confirmed: Redis answered the channel's SUBSCRIBE (true), or a dial failed first (false:
  // Redis is out of reach, and the subscription follows once it answers again).
  using Heard = std::function<void(bool confirmed)>;

  ChannelSubscription(Options options, Tuning tuning);
  ~ChannelSubscription();  // Close()
  ChannelSubscription(const ChannelSubscription&) = delete;
  ChannelSubscription& operator=(const ChannelSubscription&) = delete;

  // Asks for the channel's messages. True when its subscription is confirmed already (`heard`
  // is dropped); otherwise `heard` runs once, on the subscription's thread, and must not wait.
  // Cancels a Remove still in its delay.
  bool Add(const std::string& channel, Heard heard);
  // The channel's UNSUBSCRIBE follows after the remove delay, unless it is added again first.
  void Remove(const std::string& channel);
  // The next message; nothing when ctx ends or the subscription was closed.
  std::optional<Message> Receive(const Context& ctx);
  // Every message waiting, at least one, in order (what `out` held is replaced); false when
  // ctx ends or the subscription was closed first.
  bool ReceiveMany(const Context& ctx, std::vector<Message>& out);
  // Ends the subscription: its thread stops, callbacks still owed are dropped, and Receive
  // returns nothing from then on.
  void Close();
  // Whether the connection is up (for tests and probes).
  bool Active() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace redis
