/*
 * Keeps channels subscribed across the nodes of a Redis Cluster and gathers their messages into an
 * inbox. Subscribe and Unsubscribe only append a request under mu and write to an eventfd; one
 * thread does the rest in rounds. It takes the requests, expires delays, refreshes the slot map if
 * wanted, places channels that have no link, flushes output, then sleeps in poll and handles the
 * replies. An empty node in a Want means the channel waits to be placed. Losing a connection or a
 * slot empties it again, so first subscription and recovery share one path.
 */
#include "internal/redis/sharded_subscription.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/core/log.h"
#include "internal/core/threads.h"
#include "internal/metrics/metrics.h"
#include "internal/redis/conn.h"
#include "internal/redis/inbox.h"
#include "internal/redis/slot.h"

namespace redis {
namespace {

using Clock = core::Clock;

using detail::KindOf;

// Only EINTR is retried: with a full counter the write fails too, but then the eventfd is already
// readable and the wake is not lost.
void wakeUp(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct ShardedSubscription::Impl {
  struct Request {
    bool subscribe;
    std::string channel;
    std::function<void()> confirmed;
  };
  // A channel this subscription wants, as the thread sees it.
  struct Want {
    std::string node;  // the link it was subscribed on; empty while it waits for one
    bool confirmed = false;
    std::vector<std::function<void()>> waiters;
    Clock::time_point waitingSince;            // of the oldest waiter
    std::optional<Clock::time_point> leaveAt;  // unsubscribed: dropped then, unless wanted again
  };
  // One node's connection and the subscribed channels on it.
  struct Link {
    std::unique_ptr<detail::Conn> conn;
    std::string out;                     // written, not yet taken by the socket
    // An error reply does not name its channel, so this order is what tells whose it is.
    std::deque<std::string> awaiting;    // SSUBSCRIBEs sent and not yet answered, in order
    // A multiset, because a channel dropped, wanted again and dropped again before the first
    // answer is owed two.
    std::multiset<std::string> leaving;  // SUNSUBSCRIBEs whose answer is still owed
    std::set<std::string> channels;
    Clock::time_point heard;
    bool pingOutstanding = false;
  };

  std::shared_ptr<ClusterClient> client;
  Tuning tuning;
  Context life;
  core::CancelFunc end;
  // Must stay declared after tuning and life, which it is built from: members are initialised in
  // declaration order.
  detail::Inbox inbox{tuning.queueSize, tuning.deliveryWait, tuning.handOver, life};
  int wakeFd;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> requests;         // guarded by mu
  // Mirrors the confirmed flags in `wanted`, so that Confirmed can answer from any thread without
  // touching the thread's own state.
  std::set<std::string> confirmedNames;  // guarded by mu
  bool closed = false;                   // guarded by mu

  // The thread's own.
  std::unordered_map<std::string, Want> wanted;
  std::map<std::string, Link> links;
  bool refreshWanted = false;
  Clock::time_point nextPlacement{};
  Clock::time_point nextDue = Clock::time_point::max();  // the next remove or heard wait due
  std::set<std::string> down;     // nodes whose loss was logged: one line per outage
  std::vector<Message> gathered;  // read and not yet delivered
  std::mutex joinMu;
  std::thread thread;

  Impl(std::shared_ptr<ClusterClient> c, Tuning t, std::pair<Context, core::CancelFunc> lc)
      : client(std::move(c)),
        tuning(t),
        life(std::move(lc.first)),
        end(std::move(lc.second)),
        wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Impl() { ::close(wakeFd); }

  // The order of the steps matters: the refresh comes before place(), which picks nodes from the
  // map, and flush() comes after it, so that a new SSUBSCRIBE is written before the thread sleeps.
  void run() {
    while (!life.Done()) {
      takeRequests();
      expire();
      if (refreshWanted) {
        refreshWanted = false;
        (void)client->Refresh(life);
      }
      place();
      flush();
      sleep();
    }
  }

  // Applies requests in the order queued, so the last one for a channel decides. They are swapped
  // out first so that mu is free while callbacks run: a callback may call Subscribe, whose request
  // then waits for the next round.
  void takeRequests() {
    std::vector<Request> got;
    {
      std::lock_guard lock(mu);
      got.swap(requests);
    }
    const auto now = Clock::now();
    for (auto& r : got) {
      if (r.subscribe) {
        Want& w = wanted[r.channel];
        w.leaveAt.reset();
        if (!r.confirmed) continue;
        if (w.confirmed) {
          r.confirmed();
        } else {
          // The heard wait counts from the first waiter; later ones do not extend it and are
          // called together with it.
          if (w.waiters.empty()) w.waitingSince = now;
          w.waiters.push_back(std::move(r.confirmed));
        }
        continue;
      }
      auto it = wanted.find(r.channel);
      if (it == wanted.end()) continue;
      if (tuning.removeDelay.count() > 0) {
        // A repeated Unsubscribe keeps the first deadline: with a delay of 2000 ms, calls at 0 and
        // 1500 ms leave the drop due at 2000.
        if (!it->second.leaveAt) it->second.leaveAt = now + tuning.removeDelay;
        continue;
      }
      remove(it);
    }
  }

  // Drops the channels whose remove delay is over, and calls the waiters that waited past the
  // heard wait for a node that cannot be reached. Notes when the next of either is due.
  void expire() {
    const auto now = Clock::now();
    nextDue = Clock::time_point::max();
    for (auto it = wanted.begin(); it != wanted.end();) {
      Want& w = it->second;
      if (w.leaveAt && *w.leaveAt <= now) {
        it = remove(it);
        continue;
      }
      if (w.leaveAt) nextDue = std::min(nextDue, *w.leaveAt);
      // Only channels without a link time out here; a placed one waits for its node's answer, or
      // for the probe to find the link dead.
      if (!w.waiters.empty() && w.node.empty()) {
        if (now - w.waitingSince >= tuning.heardWait) {
          auto waiters = std::move(w.waiters);
          w.waiters.clear();
          for (auto& f : waiters) f();
        } else {
          nextDue = std::min(nextDue, w.waitingSince + tuning.heardWait);
        }
      }
      ++it;
    }
  }

  // Returns the entry after the erased one, so that expire() can continue its walk. A channel not
  // placed has an empty node, which matches no link, so nothing is sent for it.
  std::unordered_map<std::string, Want>::iterator remove(
      std::unordered_map<std::string, Want>::iterator it) {
    {
      if (auto l = links.find(it->second.node); l != links.end()) {
        Link& link = l->second;
        link.channels.erase(it->first);
        if (link.channels.empty()) {
          links.erase(l);  // closing the connection drops what it subscribed
        } else {
          (void)detail::Conn::Format({"SUNSUBSCRIBE", it->first}, link.out);
          // Lets onReply tell this answer from a "sunsubscribe" the node sends by itself.
          link.leaving.insert(it->first);
        }
      }
    }
    // Must come before the erase, which destroys the key that it->first refers to.
    setConfirmed(it->first, false);
    return wanted.erase(it);
  }

  void setConfirmed(const std::string& channel, bool on) {
    std::lock_guard lock(mu);
    if (on) {
      confirmedNames.insert(channel);
    } else {
      confirmedNames.erase(channel);
    }
  }

  // Subscribes every channel that has no link yet on the node serving it now.
  void place() {
    // After a failure, placement rests for retryPause even if requests wake the thread sooner; new
    // channels wait it out as well.
    if (Clock::now() < nextPlacement) return;
    bool stuck = false;
    // Nodes that could not be dialled in this round: with 50 channels on one dead node, only the
    // first costs a dial.
    std::set<std::string> unreachable;
    for (auto& [channel, w] : wanted) {
      if (!w.node.empty()) continue;
      std::string addr = client->NodeOf(KeySlot(channel));
      if (addr.empty() || unreachable.count(addr)) {
        stuck = true;
        continue;
      }
      auto l = links.find(addr);
      if (l == links.end()) {
        Options opts = client->GetOptions().node;
        opts.addr = addr;
        // Redis Cluster has only database 0, whatever the shared options say.
        opts.db = 0;
        auto conn = detail::Conn::Dial(life, opts);
        if (!conn) {
          if (down.insert(addr).second) {
            core::log::Warn("redis: pubsub connection lost, reconnecting",
                            {{"error", conn.error()}});
          }
          unreachable.insert(addr);
          stuck = true;
          continue;
        }
        down.erase(addr);
        l = links.emplace(addr, Link{}).first;
        l->second.conn = std::move(*conn);
        // The quiet interval starts now; a default time point would count as a long silence and
        // bring a PING at once.
        l->second.heard = Clock::now();
      }
      Link& link = l->second;
      (void)detail::Conn::Format({"SSUBSCRIBE", channel}, link.out);
      link.awaiting.push_back(channel);
      link.channels.insert(channel);
      // Set before the node has answered, so that later rounds do not send a second SSUBSCRIBE;
      // only confirm() marks the channel confirmed.
      w.node = addr;
    }
    if (stuck) {
      refreshWanted = true;
      nextPlacement = Clock::now() + tuning.retryPause;
    }
  }

  void flush() {
    for (auto it = links.begin(); it != links.end();) {
      Link& link = it->second;
      // What the socket does not take stays in `out`; sleep() then polls for POLLOUT and the next
      // round tries again.
      if (!link.out.empty()) {
        if (auto st = link.conn->WriteSome(link.out); !st) {
          it = drop(it, st.error());
          continue;
        }
      }
      ++it;
    }
  }

  // Forgets a link: its channels wait to be subscribed again, after a refresh of the map.
  std::map<std::string, Link>::iterator drop(std::map<std::string, Link>::iterator it,
                                             const core::Error& why) {
    if (down.insert(it->first).second) {
      core::log::Warn("redis: pubsub connection lost, reconnecting", {{"error", why}});
    }
    // Must come before the erase, which destroys the set walked here. The link's awaiting and
    // leaving lists go with it, as a new connection owes none of those answers.
    for (const auto& channel : it->second.channels) unplace(channel);
    refreshWanted = true;
    return links.erase(it);
  }

  void unplace(const std::string& channel) {
    auto w = wanted.find(channel);
    if (w == wanted.end()) return;
    w->second.node.clear();
    // A channel lost again before it was confirmed is not counted twice. Its waiters stay, to be
    // called on the next confirmation or by expire().
    if (w->second.confirmed) {
      w->second.confirmed = false;
      setConfirmed(channel, false);
      metrics::Get().pubsubResubscribes.Inc();
    }
  }

  void sleep() {
    std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
    std::vector<std::string> addrs;
    for (auto& [addr, link] : links) {
      // POLLOUT is asked for only while output is left over: an idle socket is nearly always
      // writable, and poll would return at once every round.
      fds.push_back(
          {link.conn->Fd(), static_cast<short>(POLLIN | (link.out.empty() ? 0 : POLLOUT)), 0});
      addrs.push_back(addr);
    }
    auto timeout = tuning.probeInterval;
    const bool waiting = std::any_of(wanted.begin(), wanted.end(),
                                     [](const auto& w) { return w.second.node.empty(); });
    // By default this shortens the sleep from 1000 to 250 ms, so that a retry is not held up until
    // the next probe.
    if (waiting || refreshWanted) timeout = std::min(timeout, tuning.retryPause);
    if (nextDue != Clock::time_point::max()) {
      // Rounded up, because 0.4 ms cut to 0 would make the thread spin until the time came. A time
      // already past becomes 0.
      timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(nextDue - Clock::now()),
                           std::chrono::milliseconds(0), timeout);
    }
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (rc < 0 && errno != EINTR) return;
    // One read resets the counter however many wakes it holds. Requests are queued before their
    // wake, and takeRequests() runs after this read, so none is missed.
    if (fds[0].revents != 0) {
      uint64_t n;
      while (::read(wakeFd, &n, sizeof n) < 0 && errno == EINTR) {
      }
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < addrs.size(); ++i) {
      auto it = links.find(addrs[i]);
      if (it == links.end()) continue;  // dropped while handling another link's replies
      Link& link = it->second;
      if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        auto st = link.conn->ReadSome([&](Result<Reply> r) { onReply(addrs[i], std::move(r)); });
        inbox.Deliver(gathered);
        link.heard = now;
        link.pingOutstanding = false;  // anything heard proves the connection
        // Acted on only after the delivery, so that messages read before the connection failed
        // still reach the inbox.
        if (!st) {
          drop(it, st.error());
          continue;
        }
      } else if (now - link.heard >= tuning.probeInterval) {
        // Quiet for a whole interval: probe, and give up when the last probe went unanswered.
        if (link.pingOutstanding) {
          drop(it, core::Error("redis: pubsub connection did not answer PING"));
          continue;
        }
        (void)detail::Conn::Format({"PING"}, link.out);
        link.pingOutstanding = true;
        // Restarts the interval to give the PING time: at the default 1000 ms a silent link is
        // probed after 1 s and dropped after about 2.
        link.heard = now;
      }
    }
  }

  void onReply(const std::string& addr, Result<Reply> r) {
    Link& link = links.at(addr);
    if (!r) {
      // The answer to the oldest SSUBSCRIBE still owed one.
      if (link.awaiting.empty()) return;
      std::string channel = std::move(link.awaiting.front());
      link.awaiting.pop_front();
      link.channels.erase(channel);
      unplace(channel);
      // MOVED names the new owner, so noting it lets the next round place the channel there
      // without a refresh. Other errors, ASK included, take a refresh and a pause.
      if (auto moved = ParseRedirect(r.error().Text()); moved && !moved->ask) {
        client->NoteOwner(moved->slot, moved->addr);
      } else {
        refreshWanted = true;
        nextPlacement = Clock::now() + tuning.retryPause;
      }
      return;
    }
    Reply& reply = *r;
    const std::string kind = KindOf(reply);
    if (kind == "smessage" && reply.elements.size() == 3) {
      deliver(Message{"", std::move(reply.elements[1].str), std::move(reply.elements[2].str)});
    } else if (kind == "ssubscribe" && reply.elements.size() >= 2) {
      const std::string& channel = reply.elements[1].str;
      // A success names its channel and is taken out by name, so the front stays the oldest
      // SSUBSCRIBE without an answer.
      auto pos = std::find(link.awaiting.begin(), link.awaiting.end(), channel);
      if (pos != link.awaiting.end()) link.awaiting.erase(pos);
      confirm(channel, addr);
    } else if (kind == "sunsubscribe" && reply.elements.size() >= 2) {
      const std::string& channel = reply.elements[1].str;
      if (auto pos = link.leaving.find(channel); pos != link.leaving.end()) {
        link.leaving.erase(pos);
        return;
      }
      // Not asked for: the channel's slot has left this node.
      link.channels.erase(channel);
      unplace(channel);
      refreshWanted = true;
    }
  }

  void confirm(const std::string& channel, const std::string& addr) {
    auto w = wanted.find(channel);
    // The channel may have been removed, or placed on another node, since this SSUBSCRIBE was
    // sent; such an answer confirms nothing.
    if (w == wanted.end() || w->second.node != addr) return;
    w->second.confirmed = true;
    // Published before the waiters run, so that Confirmed is already true inside their callbacks.
    setConfirmed(channel, true);
    auto waiters = std::move(w->second.waiters);
    w->second.waiters.clear();
    for (auto& f : waiters) f();
  }

  // Gathers what one read brought, for the inbox as one run.
  void deliver(Message msg) {
    gathered.push_back(std::move(msg));
    // One read may bring more than queueSize messages, 100 by default; sleep() delivers the
    // remainder once the read is over.
    if (gathered.size() >= tuning.queueSize) inbox.Deliver(gathered);
  }
};

ShardedSubscription::ShardedSubscription(std::shared_ptr<ClusterClient> client, Tuning tuning)
    : impl(std::make_shared<Impl>(std::move(client), tuning,
                                  core::WithCancel(Context::Background()))) {
  std::lock_guard lock(impl->joinMu);
  // The thread gets a bare pointer, which stays valid because the destructor's Close joins the
  // thread before impl is released.
  impl->thread = core::Threads::Start(
      {"pubsub-shard", "the sharded subscription", "its connection to each node",
       "SSUBSCRIBE per channel: events to its inbox or its hand-over"},
      [i = impl.get()] { i->run(); });
}

ShardedSubscription::~ShardedSubscription() { Close(); }

void ShardedSubscription::Subscribe(std::string channel, std::function<void()> confirmed) {
  {
    std::lock_guard lock(impl->mu);
    // After Close no thread is left to serve a request, so it is dropped and its callback is not
    // called.
    if (impl->closed) return;
    impl->requests.push_back({true, std::move(channel), std::move(confirmed)});
  }
  wakeUp(impl->wakeFd);
}

void ShardedSubscription::Unsubscribe(std::string channel) {
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return;
    impl->requests.push_back({false, std::move(channel), {}});
  }
  wakeUp(impl->wakeFd);
}

bool ShardedSubscription::Confirmed(const std::string& channel) const {
  std::lock_guard lock(impl->mu);
  return impl->confirmedNames.count(channel) != 0;
}

std::optional<Message> ShardedSubscription::Receive(const Context& ctx) {
  return impl->inbox.Receive(ctx, impl);
}

bool ShardedSubscription::ReceiveMany(const Context& ctx, std::vector<Message>& out) {
  return impl->inbox.ReceiveMany(ctx, impl, out);
}

// May be called repeatedly and from several threads: joinMu makes later callers wait for the join,
// after which the thread is no longer joinable. It must not be called from a confirmed callback,
// which runs on the very thread being joined.
void ShardedSubscription::Close() {
  {
    std::lock_guard lock(impl->mu);
    impl->closed = true;
  }
  impl->cv.notify_all();
  impl->inbox.Close();
  impl->end();
  // Cuts the poll short; it does not watch `life`, and the join could otherwise wait out its
  // timeout.
  wakeUp(impl->wakeFd);
  std::lock_guard lock(impl->joinMu);
  if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace redis
