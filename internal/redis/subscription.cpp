#include "internal/redis/subscription.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/core/log.h"
#include "internal/metrics/metrics.h"
#include "internal/redis/conn.h"

namespace redis {

namespace {

// The kind of a subscribed-mode push ("pmessage", "pong", ...), lower case.
std::string kindOf(const Reply& r) {
  if (r.type != Reply::Type::array || r.elements.empty()) return "";
  std::string k = r.elements[0].str;
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k;
}

}  // namespace

struct Subscription::Impl {
  Options options;
  std::string pattern;
  Tuning tuning;
  // Ended by Close(); every wait of the thread, socket reads included, watches it.
  Context life;
  core::CancelFunc end;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;  // guarded by mu
  bool closed = false;        // guarded by mu
  std::atomic<bool> active{false};

  std::mutex joinMu;
  std::thread thread;  // guarded by joinMu once started

  Impl(Options opts, std::string pat, Tuning t, std::pair<Context, core::CancelFunc> lc)
      : options(std::move(opts)),
        pattern(std::move(pat)),
        tuning(t),
        life(std::move(lc.first)),
        end(std::move(lc.second)) {}

  void run() {
    bool logged = false;  // one line per outage, not one per failed attempt
    while (!life.Done()) {
      auto err = session();
      bool wasActive = active.exchange(false);
      if (life.Done()) break;
      if (wasActive) logged = false;
      if (!logged) {
        core::log::Warn("redis: pubsub connection lost, reconnecting", {{"error", err}});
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
        if (pingOutstanding) return core::Error("redis: pubsub connection did not answer PING");
        if (auto st = c.Send(life, {"PING"}); !st) return st.error();
        pingOutstanding = true;
        continue;
      }
      Reply& reply = **r;
      std::string kind = kindOf(reply);
      if (kind == "pmessage" && reply.elements.size() == 4) {
        deliver(Message{std::move(reply.elements[1].str), std::move(reply.elements[2].str),
                        std::move(reply.elements[3].str)});
      } else if (kind == "pong") {
        pingOutstanding = false;
      } else if (kind == "psubscribe") {
        active = true;
      }
    }
  }

  // Waits for room up to the delivery wait; a message that still finds no room is dropped.
  void deliver(Message msg) {
    metrics::Get().pubsubReceived.Inc();
    std::unique_lock lock(mu);
    bool room = cv.wait_for(lock, tuning.deliveryWait,
                            [&] { return closed || queue.size() < tuning.queueSize; });
    if (closed) return;
    if (!room) {
      lock.unlock();
      metrics::Get().pubsubDropped.Inc();
      core::log::Error("redis: pubsub delivery queue full, message dropped",
                       {{"channel", msg.channel}});
      return;
    }
    queue.push_back(std::move(msg));
    cv.notify_all();
  }
};

Subscription::Subscription(Options options, std::string pattern, Tuning tuning)
    : impl(std::make_shared<Impl>(std::move(options), std::move(pattern), tuning,
                                  core::WithCancel(Context::Background()))) {
  std::lock_guard lock(impl->joinMu);
  impl->thread = std::thread([i = impl.get()] { i->run(); });
}

Subscription::~Subscription() { Close(); }

std::optional<Message> Subscription::Receive(const Context& ctx) {
  std::weak_ptr<Impl> weak = impl;
  core::CancelHook wake(ctx, [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
  auto deadline = ctx.Deadline();
  std::unique_lock lock(impl->mu);
  while (true) {
    if (impl->closed) return std::nullopt;
    if (!impl->queue.empty()) {
      Message m = std::move(impl->queue.front());
      impl->queue.pop_front();
      impl->cv.notify_all();  // room for a waiting delivery
      return m;
    }
    if (ctx.Done()) return std::nullopt;
    if (deadline) {
      impl->cv.wait_until(lock, *deadline);
    } else {
      impl->cv.wait(lock);
    }
  }
}

void Subscription::Close() {
  {
    std::lock_guard lock(impl->mu);
    impl->closed = true;
    impl->queue.clear();
  }
  impl->cv.notify_all();
  impl->end();
  std::lock_guard lock(impl->joinMu);
  if (impl->thread.joinable()) impl->thread.join();
}

bool Subscription::Active() const { return impl->active; }

}  // namespace redis
