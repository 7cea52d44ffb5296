/*
 * Runs Redis commands over a bounded pool of connections and turns the replies into typed results.
 * A typed method builds its argument list and hands it to Do, which borrows a connection, sends
 * the command, gives the connection back and records the time; the reply then has its shape
 * checked by integer, strings or StringReply. Batch does the same for several commands on one
 * connection. The pool in Client::Impl is shared by all callers under one mutex. The KeyCommands
 * templates reach Do and Batch through self(), so Client and ClusterClient use the same bodies.
 */
#include "internal/redis/client.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/core/cancel.h"
#include "internal/metrics/metrics.h"
#include "internal/redis/cluster.h"
#include "internal/redis/conn.h"
#include "internal/redis/subscription.h"

namespace redis {

const core::Error ErrNil("redis: nil");

using detail::Conn;

namespace {

core::Error unexpected(std::string_view cmd) {
  return core::Error("redis: unexpected reply to " + std::string(cmd));
}

// An error from the command passes through unchanged. A null reply has no reading of its own here:
// it counts as an unexpected reply, not as ErrNil.
Result<int64_t> integer(Result<Reply> r, std::string_view cmd) {
  if (!r) return core::Fail(r.error());
  if (r->type != Reply::Type::integer) return core::Fail(unexpected(cmd));
  return r->integer;
}

// An array of bulk strings; a missing key gives an empty array, a null reply ErrNil.
Result<std::vector<std::string>> strings(Result<Reply> r, std::string_view cmd) {
  if (!r) return core::Fail(r.error());
  if (r->type == Reply::Type::nil) return core::Fail(ErrNil);
  if (r->type != Reply::Type::array) return core::Fail(unexpected(cmd));
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    // Status elements are taken as text too. Anything else, a null element included, fails the
    // whole list, so the reply of an MGET with a missing key cannot be read this way.
    if (e.type != Reply::Type::string && e.type != Reply::Type::status) {
      return core::Fail(unexpected(cmd));
    }
    out.push_back(std::move(e.str));
  }
  return out;
}

}  // namespace

Result<int64_t> IntegerReply(Result<Reply> r, std::string_view cmd) {
  return integer(std::move(r), cmd);
}
// Only a bulk string is accepted: a status such as "OK" is an unexpected reply here, although
// strings accepts one as an element.
Result<std::string> StringReply(Result<Reply> r, std::string_view cmd) {
  if (!r) return core::Fail(r.error());
  if (r->type == Reply::Type::nil) return core::Fail(ErrNil);
  if (r->type != Reply::Type::string) return core::Fail(unexpected(cmd));
  return std::move(r->str);
}
Result<std::vector<std::string>> StringsReply(Result<Reply> r, std::string_view cmd) {
  return strings(std::move(r), cmd);
}

// The pool. `open` never exceeds `size`: it is raised under mu before a dial and lowered when the
// dial fails or a connection is dropped. A borrower owns its connection until release, which must
// follow every successful acquire, or the place in the pool is lost.
struct Client::Impl {
  Options options;
  int size;
  // How long a borrower waits for a connection when all are in use (and its context allows).
  std::chrono::milliseconds poolTimeout;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu
  int open = 0;                             // guarded by mu: idle plus borrowed plus being dialled

  explicit Impl(Options opts) : options(std::move(opts)) {
    // hardware_concurrency may return 0, and max then gives 10 connections; with 8 processors it
    // is 80.
    size = options.poolSize > 0
               ? options.poolSize
               : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // One second beyond the read time-out, so 4 s with the default of 3 s: a waiter can outlast a
    // command that runs into its read time-out.
    poolTimeout = options.readTimeout + std::chrono::seconds(1);
  }

  // Takes an idle connection, else dials while there is room under `size`, else waits for a
  // release and starts over. `self` is the pool's own shared_ptr, passed on to the wake-up for
  // cancellation.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx, const std::shared_ptr<Impl>& self) {
    auto until = core::Clock::now() + poolTimeout;
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    core::PoolWake wake;
    std::unique_lock lock(mu);
    while (true) {
      if (auto err = ctx.Err()) return core::Fail(*err);
      while (!idle.empty()) {
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        // An idle connection with something to read was closed by the server (a restart,
        // an idle time-out): drop it rather than fail the caller's command.
        if (!c->IdleReadable()) return c;
        --open;
      }
      if (open < size) {
        // The place is taken before the lock is dropped, so other threads can use the pool during
        // a slow dial and still not open more than `size` connections.
        ++open;
        lock.unlock();
        auto c = Conn::Dial(ctx, options);
        if (!c) {
          lock.lock();
          --open;
          cv.notify_one();
          return core::Fail(c.error());
        }
        return std::move(*c);
      }
      if (wake.Arm(ctx, lock, self)) continue;
      if (cv.wait_until(lock, until) == std::cv_status::timeout && core::Clock::now() >= until) {
        // The context's own error comes first, as its deadline may be what set `until`. The pool
        // error's text is compared literally by RetryKind in cluster.cpp, which takes it to mean
        // that the command was not sent; the two must change together.
        if (auto err = ctx.Err()) return core::Fail(*err);
        return core::Fail("redis: connection pool timeout");
      }
    }
  }

  // A broken connection is not kept, but its place is freed. Either way one waiter can go on, with
  // the idle connection or with a dial of its own.
  void release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (c->Broken()) {
      --open;
    } else {
      idle.push_back(std::move(c));
    }
    cv.notify_one();
  }
};

Client::Client(Options options) : impl(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;

const Options& Client::GetOptions() const { return impl->options; }

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string_view>& args) {
  if (args.empty()) return core::Fail("redis: empty command");
  if (auto err = ctx.Err()) return core::Fail(*err);
  auto& stats = metrics::Get().redis;
  const size_t op = stats.Index(args[0]);
  // The measured time includes the wait for a connection, and a server's error reply counts as a
  // failure too. An empty command or a context already done has returned before this and is not
  // counted.
  const auto start = std::chrono::steady_clock::now();
  auto conn = impl->acquire(ctx, impl);
  if (!conn) {
    stats.Observe(op, std::chrono::steady_clock::now() - start, true);
    return core::Fail(conn.error());
  }
  auto r = (*conn)->Do(ctx, args);
  impl->release(std::move(*conn));
  stats.Observe(op, std::chrono::steady_clock::now() - start, !r);
  return r;
}

std::vector<Result<Reply>> Client::Batch(const Context& ctx,
                                         const std::vector<std::vector<std::string>>& cmds) {
  if (cmds.empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  std::vector<Result<Reply>> out;
  if (auto conn = impl->acquire(ctx, impl); conn) {
    out = (*conn)->DoBatch(ctx, cmds);
    impl->release(std::move(*conn));
  } else {
    out.reserve(cmds.size());
    // One copy of the error per command, so that `out` lines up with `cmds` index by index, as the
    // loop below needs.
    for (size_t i = 0; i < cmds.size(); ++i) out.emplace_back(core::Fail(conn.error()));
  }
  // Each command waited for the whole round trip.
  auto& stats = metrics::Get().redis;
  const auto took = std::chrono::steady_clock::now() - start;
  for (size_t i = 0; i < cmds.size(); ++i) {
    stats.Observe(stats.Index(cmds[i].empty() ? std::string_view() : cmds[i][0]), took, !out[i]);
  }
  return out;
}

Result<int64_t> Client::Ttl(const Context& ctx, std::string_view key) {
  return integer(Do(ctx, {"TTL", key}), "TTL");
}

Result<bool> Client::Expire(const Context& ctx, std::string_view key, std::chrono::seconds ttl) {
  std::string secs = std::to_string(ttl.count());
  auto r = integer(Do(ctx, {"EXPIRE", key, secs}), "EXPIRE");
  if (!r) return core::Fail(r.error());
  return *r == 1;
}

Result<int64_t> Client::Incr(const Context& ctx, std::string_view key) {
  return integer(Do(ctx, {"INCR", key}), "INCR");
}

Result<std::pair<uint64_t, std::vector<std::string>>> Client::Scan(const Context& ctx,
                                                                   uint64_t cursor,
                                                                   std::string_view match,
                                                                   int64_t count) {
  // `args` holds views, so the text of both numbers must stay in named strings until Do has
  // returned.
  std::string cur = std::to_string(cursor);
  std::string cnt = std::to_string(count);
  std::vector<std::string_view> args{"SCAN", cur};
  if (!match.empty()) {
    args.push_back("MATCH");
    args.push_back(match);
  }
  if (count > 0) {
    args.push_back("COUNT");
    args.push_back(cnt);
  }
  auto r = Do(ctx, args);
  if (!r) return core::Fail(r.error());
  if (r->type != Reply::Type::array || r->elements.size() != 2 ||
      r->elements[0].type != Reply::Type::string) {
    return core::Fail(unexpected("SCAN"));
  }
  uint64_t next = 0;
  try {
    size_t used = 0;
    // The cursor arrives as text. stoull throws when there are no digits or the number is too
    // large, and `used` catches trailing characters: for "17x" it is 2 while the size is 3.
    next = std::stoull(r->elements[0].str, &used);
    if (used != r->elements[0].str.size()) return core::Fail(unexpected("SCAN"));
  } catch (const std::exception&) {
    return core::Fail(unexpected("SCAN"));
  }
  Result<Reply> keys(std::move(r->elements[1]));
  auto list = strings(std::move(keys), "SCAN");
  if (!list) return core::Fail(list.error());
  return std::make_pair(next, std::move(*list));
}

Result<int64_t> Client::Publish(const Context& ctx, std::string_view channel,
                                std::string_view message) {
  return integer(Do(ctx, {"PUBLISH", channel, message}), "PUBLISH");
}

std::unique_ptr<Subscription> Client::PSubscribe(std::string pattern) {
  return std::make_unique<Subscription>(impl->options, std::move(pattern), Subscription::Tuning{});
}

template <class Derived>
Status KeyCommands<Derived>::Set(const Context& ctx, std::string_view key, std::string_view value,
                                 std::optional<std::chrono::seconds> ex) {
  Result<Reply> r;
  if (ex) {
    std::string secs = std::to_string(ex->count());
    r = self().Do(ctx, {"SET", key, value, "EX", secs});
  } else {
    r = self().Do(ctx, {"SET", key, value});
  }
  if (!r) return core::Fail(r.error());
  if (r->type != Reply::Type::status) return core::Fail(unexpected("SET"));
  return {};
}

template <class Derived>
Result<std::string> KeyCommands<Derived>::Get(const Context& ctx, std::string_view key) {
  return StringReply(self().Do(ctx, {"GET", key}), "GET");
}

template <class Derived>
Result<int64_t> KeyCommands<Derived>::Del(const Context& ctx, std::string_view key) {
  return integer(self().Do(ctx, {"DEL", key}), "DEL");
}

template <class Derived>
Result<int64_t> KeyCommands<Derived>::Exists(const Context& ctx, std::string_view key) {
  return integer(self().Do(ctx, {"EXISTS", key}), "EXISTS");
}

template <class Derived>
Result<int64_t> KeyCommands<Derived>::HSet(const Context& ctx, std::string_view key,
                                           std::string_view field, std::string_view value) {
  return integer(self().Do(ctx, {"HSET", key, field, value}), "HSET");
}

template <class Derived>
Result<int64_t> KeyCommands<Derived>::HDel(const Context& ctx, std::string_view key,
                                           std::string_view field) {
  return integer(self().Do(ctx, {"HDEL", key, field}), "HDEL");
}

template <class Derived>
Result<std::vector<std::string>> KeyCommands<Derived>::HVals(const Context& ctx,
                                                             std::string_view key) {
  return strings(self().Do(ctx, {"HVALS", key}), "HVALS");
}

template <class Derived>
Result<std::vector<std::string>> KeyCommands<Derived>::HKeys(const Context& ctx,
                                                             std::string_view key) {
  return strings(self().Do(ctx, {"HKEYS", key}), "HKEYS");
}

template <class Derived>
Result<std::vector<std::pair<std::string, std::string>>> KeyCommands<Derived>::HGetAll(
    const Context& ctx, std::string_view key) {
  auto flat = strings(self().Do(ctx, {"HGETALL", key}), "HGETALL");
  if (!flat) return core::Fail(flat.error());
  // Fields and values alternate: {"a", "1", "b", "2"} becomes the pairs (a, 1) and (b, 2). An odd
  // length would leave a field without its value.
  if (flat->size() % 2 != 0) return core::Fail(unexpected("HGETALL"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(flat->size() / 2);
  for (size_t i = 0; i < flat->size(); i += 2) {
    out.emplace_back(std::move((*flat)[i]), std::move((*flat)[i + 1]));
  }
  return out;
}

template <class Derived>
std::vector<Result<std::vector<std::string>>> KeyCommands<Derived>::HValsAll(
    const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(keys.size());
  for (const auto& k : keys) cmds.push_back({"HVALS", k});
  std::vector<Result<std::vector<std::string>>> out;
  out.reserve(keys.size());
  // Results keep the order of `keys`, and an error reply for one key leaves the others readable.
  for (auto& r : self().Batch(ctx, cmds)) out.push_back(strings(std::move(r), "HVALS"));
  return out;
}

// The template bodies are in this source file and not in the header, so other files link against
// these two instantiations. Another class derived from KeyCommands needs a line of its own here.
template class KeyCommands<Client>;
template class KeyCommands<ClusterClient>;

}  // namespace redis
