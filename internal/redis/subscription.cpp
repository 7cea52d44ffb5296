#include "internal/redis/subscription.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/core/log.h"
#include "internal/core/threads.h"
#include "internal/metrics/metrics.h"
#include "internal/redis/conn.h"
#include "internal/redis/inbox.h"

namespace redis {

namespace {

using detail::KindOf;

constexpr const char* connectionLost = "redis: pubsub connection lost, reconnecting";
constexpr const char* noPong = "redis: pubsub connection did not answer PING";

}  // namespace

struct Subscription::Impl {
  Options options;
  std::string pattern;
  Tuning tuning;
  // Ended by Close(); every wait of the thread, socket reads included, watches it.
  Context life;
  core::CancelFunc end;
  detail::Inbox inbox;
  std::atomic<bool> active{false};
  std::vector<Message> gathered;  // the thread's: read and not yet delivered

  std::mutex joinMu;
  std::thread thread;  // guarded by joinMu once started

  Impl(Options opts, std::string pat, Tuning t, std::pair<Context, core::CancelFunc> lc)
      : options(std::move(opts)),
        pattern(std::move(pat)),
        tuning(t),
        life(std::move(lc.first)),
        end(std::move(lc.second)),
        inbox(t.queueSize, t.deliveryWait, t.handOver, life) {}

  void run() {
    bool logged = false;  // one line per outage, not one per failed attempt
    while (!life.Done()) {
      auto err = session();
      bool wasActive = active.exchange(false);
      if (life.Done()) break;
      if (wasActive) logged = false;
      if (!logged) {
        core::log::Warn(connectionLost, {{"error", err}});
        logged = true;
      }
      life.WaitFor(tuning.retryPause);
    }
  }

  // One connection's life: subscribe, then read and probe until something fails. Returns
  // what failed.
  core::Error session() {
    auto conn = detail::Conn::Dial(life, options);
    if (!conn) return conn.error();
    detail::Conn& c = **conn;
    if (auto st = c.Send(life, {"PSUBSCRIBE", pattern}); !st) return st.error();
    bool pingOutstanding = false;
    while (true) {
      auto r = c.Receive(life, tuning.probeInterval);
      if (!r) return r.error();
      if (!*r) {
        // Quiet for a whole interval: probe, and give up when the last probe went unanswered.
        if (pingOutstanding) return core::Error(noPong);
        if (auto st = c.Send(life, {"PING"}); !st) return st.error();
        pingOutstanding = true;
        continue;
      }
      onReply(**r, pingOutstanding);
      // And whatever else this read brought, handed on as one run.
      auto st = c.ReadSome([&](Result<Reply> more) {
        if (more) onReply(*more, pingOutstanding);
      });
      inbox.Deliver(gathered);
      if (!st) return st.error();
    }
  }

  void onReply(Reply& reply, bool& pingOutstanding) {
    std::string kind = KindOf(reply);
    if (kind == "pmessage" && reply.elements.size() == 4) {
      gathered.push_back(Message{std::move(reply.elements[1].str), std::move(reply.elements[2].str),
                                 std::move(reply.elements[3].str)});
      if (gathered.size() >= tuning.queueSize) inbox.Deliver(gathered);
    } else if (kind == "pong") {
      pingOutstanding = false;
    } else if (kind == "psubscribe") {
      active = true;
    }
  }
};

Subscription::Subscription(Options options, std::string pattern, Tuning tuning)
    : impl(std::make_shared<Impl>(std::move(options), std::move(pattern), tuning,
                                  core::WithCancel(Context::Background()))) {
  std::lock_guard lock(impl->joinMu);
  impl->thread = core::Threads::Start({"pubsub", "the pub/sub subscription", "its connection",
                                       "PSUBSCRIBE: events to its inbox or its hand-over"},
                                      [i = impl.get()] { i->run(); });
}

Subscription::~Subscription() { Close(); }

std::optional<Message> Subscription::Receive(const Context& ctx) {
  return impl->inbox.Receive(ctx, impl);
}

bool Subscription::ReceiveMany(const Context& ctx, std::vector<Message>& out) {
  return impl->inbox.ReceiveMany(ctx, impl, out);
}

void Subscription::Close() {
  impl->inbox.Close();
  impl->end();
  std::lock_guard lock(impl->joinMu);
  if (impl->thread.joinable()) impl->thread.join();
}

bool Subscription::Active() const { return impl->active; }

struct ChannelSubscription::Impl {
  using Clock = core::Clock;

  Options options;
  Tuning tuning;
  Context life;
  core::CancelFunc end;
  detail::Inbox inbox;
  std::atomic<bool> active{false};
  int wakeFd;  // an eventfd: Add and Remove wake the thread from its poll

  // What the user asked for. A channel is `sent` once its SUBSCRIBE is on the current
  // connection, and `confirmed` once Redis answered it there.
  struct Entry {
    bool sent = false;
    bool confirmed = false;
    std::optional<Clock::time_point> dropAt;  // removed: unsubscribed then, unless added again
    std::vector<Heard> waiting;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> channels;  // guarded by mu
  std::vector<std::string> toSend;  // guarded by mu: every channel not sent (and some gone)
  // Guarded by mu: the removals in the order of their times (the delay is one for all); one
  // whose entry has another dropAt was cancelled.
  std::deque<std::pair<Clock::time_point, std::string>> drops;
  // Set by Add and Remove: the thread looks at the above only then, not for every message.
  std::atomic<bool> changed{false};

  // The thread's own: per channel, the SUBSCRIBEs and UNSUBSCRIBEs written on this connection
  // and not yet answered, and whether the last written was a SUBSCRIBE. Redis answers them in
  // order, so only the answer to the last one says where the channel stands.
  struct Wire {
    int owed = 0;
    bool subscribing = false;
  };
  std::unordered_map<std::string, Wire> wire;
  std::vector<Message> gathered;  // read and not yet delivered
  Clock::time_point nextDrop = Clock::time_point::max();

  std::mutex joinMu;
  std::thread thread;  // guarded by joinMu once started

  Impl(Options opts, Tuning t, std::pair<Context, core::CancelFunc> lc)
      : options(std::move(opts)),
        tuning(t),
        life(std::move(lc.first)),
        end(std::move(lc.second)),
        inbox(t.queueSize, t.deliveryWait, t.handOver, life),
        wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Impl() { ::close(wakeFd); }

  void wake() {
    changed = true;
    const uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void run() {
    bool logged = false;  // one line per outage, not one per failed attempt
    while (!life.Done()) {
      bool dialled = false;
      auto err = session(dialled);
      const bool wasActive = active.exchange(false);
      wire.clear();
      std::vector<Heard> unreached;
      {
        std::lock_guard lock(mu);
        toSend.clear();
        for (auto it = channels.begin(); it != channels.end();) {
          Entry& e = it->second;
          // Nobody asked for it again within the delay: not worth subscribing again.
          if (e.dropAt) {
            unreached.insert(unreached.end(), e.waiting.begin(), e.waiting.end());
            it = channels.erase(it);
            continue;
          }
          if (e.confirmed) metrics::Get().pubsubResubscribes.Inc();
          e.sent = e.confirmed = false;
          toSend.push_back(it->first);
          // Redis out of reach: those waiting go on without the confirmation rather than
          // wait for the outage to end.
          if (!dialled) {
            unreached.insert(unreached.end(), e.waiting.begin(), e.waiting.end());
            e.waiting.clear();
          }
          ++it;
        }
        drops.clear();
      }
      changed = true;
      if (life.Done()) break;
      for (auto& h : unreached) h(false);
      if (wasActive) logged = false;
      if (!logged) {
        core::log::Warn(connectionLost, {{"error", err}});
        logged = true;
      }
      life.WaitFor(tuning.retryPause);
    }
  }

  // One connection's life: subscribe to every channel asked for, then read, probe, and follow
  // Add and Remove until something fails. Returns what failed.
  core::Error session(bool& dialled) {
    auto conn = detail::Conn::Dial(life, options);
    if (!conn) return conn.error();
    dialled = true;
    active = true;
    detail::Conn& c = **conn;
    bool pingOutstanding = false;
    auto quietSince = Clock::now();
    while (true) {
      if (changed.exchange(false) || Clock::now() >= nextDrop) {
        if (auto st = sendPending(c); !st) return st.error();
      }
      auto until = std::min(quietSince + tuning.probeInterval, nextDrop);
      int timeout = static_cast<int>(std::clamp<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count(), 0, 60'000));
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {c.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        return core::Error(std::string("redis: poll: ") + std::strerror(errno));
      }
      if (life.Done()) return core::Error("redis: subscription closed");
      if (fds[0].revents != 0) {
        uint64_t n;
        while (::read(wakeFd, &n, sizeof n) < 0 && errno == EINTR) {
        }
      }
      if (fds[1].revents != 0) {
        bool heard = false;
        auto st = c.ReadSome([&](Result<Reply> r) {
          heard = true;
          if (r) onReply(*r, pingOutstanding);
        });
        inbox.Deliver(gathered);
        if (!st) return st.error();
        if (heard) quietSince = Clock::now();
      }
      if (Clock::now() >= quietSince + tuning.probeInterval) {
        // Quiet for a whole interval: probe, and give up when the last probe went unanswered.
        if (pingOutstanding) return core::Error(noPong);
        if (auto st = c.Send(life, {"PING"}); !st) return st.error();
        pingOutstanding = true;
        quietSince = Clock::now();
      }
    }
  }

  // Writes the SUBSCRIBEs asked for and the UNSUBSCRIBEs whose delay has passed, many
  // channels per command.
  Status sendPending(detail::Conn& c) {
    std::vector<std::string> subscribe, unsubscribe;
    std::vector<Heard> dropped;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      while (!drops.empty() && drops.front().first <= now) {
        auto [at, name] = std::move(drops.front());
        drops.pop_front();
        auto it = channels.find(name);
        if (it == channels.end() || it->second.dropAt != at) continue;
        if (it->second.sent) unsubscribe.push_back(name);
        dropped.insert(dropped.end(), it->second.waiting.begin(), it->second.waiting.end());
        channels.erase(it);
      }
      nextDrop = drops.empty() ? Clock::time_point::max() : drops.front().first;
      for (auto& name : toSend) {
        auto it = channels.find(name);
        if (it == channels.end() || it->second.sent) continue;
        it->second.sent = true;
        subscribe.push_back(std::move(name));
      }
      toSend.clear();
    }
    for (auto& h : dropped) h(false);
    if (auto st = sendAll(c, "UNSUBSCRIBE", unsubscribe, false); !st) return st;
    return sendAll(c, "SUBSCRIBE", subscribe, true);
  }

  Status sendAll(detail::Conn& c, std::string_view cmd, const std::vector<std::string>& names,
                 bool subscribing) {
    const size_t per = std::max<size_t>(1, tuning.channelsPerCommand);
    std::vector<std::string_view> args;
    for (size_t from = 0; from < names.size(); from += per) {
      args.assign({cmd});
      for (size_t i = from; i < std::min(names.size(), from + per); ++i) {
        args.push_back(names[i]);
        Wire& w = wire[names[i]];
        ++w.owed;
        w.subscribing = subscribing;
      }
      if (auto st = c.Send(life, args); !st) return st;
    }
    return {};
  }

  void onReply(Reply& reply, bool& pingOutstanding) {
    if (reply.type == Reply::Type::status) {  // PING while no channel is subscribed
      pingOutstanding = false;
      return;
    }
    std::string kind = KindOf(reply);
    if (kind == "message" && reply.elements.size() == 3) {
      gathered.push_back(
          Message{"", std::move(reply.elements[1].str), std::move(reply.elements[2].str)});
      if (gathered.size() >= tuning.queueSize) inbox.Deliver(gathered);
    } else if (kind == "pong") {
      pingOutstanding = false;
    } else if ((kind == "subscribe" || kind == "unsubscribe") && reply.elements.size() >= 2) {
      answered(reply.elements[1].str);
    }
  }

  void answered(const std::string& channel) {
    auto w = wire.find(channel);
    if (w == wire.end() || --w->second.owed > 0) return;
    const bool subscribed = w->second.subscribing;
    wire.erase(w);
    if (!subscribed) return;
    std::vector<Heard> heard;
    {
      std::lock_guard lock(mu);
      auto it = channels.find(channel);
      if (it == channels.end() || !it->second.sent) return;
      it->second.confirmed = true;
      heard.swap(it->second.waiting);
    }
    for (auto& h : heard) h(true);
  }
};

ChannelSubscription::ChannelSubscription(Options options, Tuning tuning)
    : impl(std::make_shared<Impl>(std::move(options), tuning,
                                  core::WithCancel(Context::Background()))) {
  std::lock_guard lock(impl->joinMu);
  impl->thread =
      core::Threads::Start({"pubsub", "the pub/sub subscription", "its connection",
                            "SUBSCRIBE per channel: events to its inbox or its hand-over"},
                           [i = impl.get()] { i->run(); });
}

ChannelSubscription::~ChannelSubscription() { Close(); }

bool ChannelSubscription::Add(const std::string& channel, Heard heard) {
  bool fresh = false;
  {
    std::lock_guard lock(impl->mu);
    auto [it, added] = impl->channels.try_emplace(channel);
    Impl::Entry& e = it->second;
    e.dropAt.reset();
    if (e.confirmed) return true;
    e.waiting.push_back(std::move(heard));
    // Not sent yet otherwise, and so already waiting in toSend.
    if (added) impl->toSend.push_back(channel);
    fresh = added;
  }
  if (fresh) impl->wake();
  return false;
}

void ChannelSubscription::Remove(const std::string& channel) {
  {
    std::lock_guard lock(impl->mu);
    auto it = impl->channels.find(channel);
    if (it == impl->channels.end()) return;
    const auto at = core::Clock::now() + impl->tuning.removeDelay;
    it->second.dropAt = at;
    impl->drops.emplace_back(at, channel);
  }
  impl->wake();
}

std::optional<Message> ChannelSubscription::Receive(const Context& ctx) {
  return impl->inbox.Receive(ctx, impl);
}

bool ChannelSubscription::ReceiveMany(const Context& ctx, std::vector<Message>& out) {
  return impl->inbox.ReceiveMany(ctx, impl, out);
}

void ChannelSubscription::Close() {
  impl->inbox.Close();
  impl->end();
  impl->wake();
  std::lock_guard lock(impl->joinMu);
  if (impl->thread.joinable()) impl->thread.join();
}

bool ChannelSubscription::Active() const { return impl->active; }

}  // namespace redis
