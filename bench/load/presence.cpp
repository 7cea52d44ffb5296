/*
 * Measures a gRPC presence service and, beside it, how fast the stores answer the same kind of
 * work when clients talk to them directly. Each Run function opens its own connections, drives a
 * timed loop, records latencies in nanoseconds in a Hist, prints RESULT lines on stdout and detail
 * on stderr, and returns 0 or 1 as an exit status. RunPresence must seed the hashes first, because
 * both of its measured calls check the number of humans per channel. RunChurnFloor times one
 * command sequence on one thread and then runs the pipelined variant on many threads.
 * RunRedisPubSub subscribes before it publishes, with a reader thread that takes the arrival
 * times.
 */
#include "bench/load/presence.h"

#include <grpcpp/grpcpp.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/load/hist.h"
#include "pusher/pusher.grpc.pb.h"

namespace load {
namespace {

constexpr int channels = 100;
constexpr int humansPerChannel = 10;

// Seeding, the direct HVALS and the gRPC request all build their names from here, so they address
// the same channels: 7 gives network:net_presence7.
std::string channelID(int i) { return "network:net_presence" + std::to_string(i); }

// Returns a connected context with database 5 selected, or throws, so callers use the result
// without a null check. The caller owns it and frees it with redisFree.
redisContext* dial(const std::string& host) {
  redisContext* c = redisConnect(host.c_str(), 6379);
  if (c == nullptr || c->err) throw std::runtime_error("redis connect failed");
  auto* r = static_cast<redisReply*>(redisCommand(c, "SELECT 5"));
  freeReplyObject(r);
  return c;
}

void seed(const std::string& host) {
  redisContext* c = dial(host);
  for (int i = 0; i < channels; ++i) {
    std::string key = "pusher:ch:" + channelID(i) + ":conns";
    for (int j = 0; j < humansPerChannel; ++j) {
      // Fields are distinct per channel and human, so each hash gets ten of them: channel 3, human
      // 7 is benchpod:conn-3-7 with the value human_7. Seeding again overwrites the same fields
      // and adds none.
      std::string field = "benchpod:conn-" + std::to_string(i) + "-" + std::to_string(j);
      std::string human = "human_" + std::to_string(j);
      freeReplyObject(redisCommand(c, "HSET %s %s %s", key.c_str(), field.c_str(), human.c_str()));
    }
  }
  redisFree(c);
}

struct Outcome {
  Hist hist;
  uint64_t errors = 0;
  double seconds = 0;
};

// Runs `call` in a loop on `callers` threads for `ms`; each call's time is recorded.
template <class MakeCall>
Outcome measure(int callers, int ms, MakeCall make) {
  // `make` runs once on each thread, so whatever it opens (a Redis connection, a stub) belongs to
  // that thread, and its setup stays out of the per-call times.
  Outcome out;
  std::mutex mu;
  // Checked only between calls: a call under way when the time is up still finishes and is
  // counted.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      auto call = make();
      // Each thread records into its own histogram and error count, so the timed loop takes no
      // lock; the totals are merged once, after the loop.
      Hist h;
      uint64_t errors = 0;
      while (!stop.load()) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = call();
        auto d = std::chrono::steady_clock::now() - t0;
        if (ok) {
          h.Record(static_cast<uint64_t>(std::chrono::nanoseconds(d).count()));
        } else {
          // A failed call leaves no time in the histogram, so the rate and the quantiles describe
          // successful calls alone.
          ++errors;
        }
      }
      std::lock_guard lock(mu);
      out.hist.Merge(h);
      out.errors += errors;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop = true;
  // The threads write to `out`, `mu` and `stop` by reference, so all of them must have ended
  // before this frame returns.
  for (auto& t : threads) t.join();
  // Taken after the joins, so that the time covers the last calls too. With ms = 2000 and a last
  // call ending 30 ms late, the rate is divided by about 2.03 s.
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

void report(const std::string& name, const Outcome& o) {
  // One call covers all 100 channels: 5000 calls in 2.5 s is 2000 calls, or 200000 channel
  // lookups, a second.
  double cps = static_cast<double>(o.hist.Count()) / o.seconds;
  std::printf("RESULT %s_calls_per_s %.6g\n", name.c_str(), cps);
  // The histogram holds nanoseconds; dividing by 1e6 gives milliseconds.
  std::printf("RESULT %s_p99_ms %.6g\n", name.c_str(), o.hist.Quantile(0.99) / 1e6);
  std::fflush(stdout);
  std::cerr << "  " << name << ": " << o.hist.Count() << " calls, " << o.errors << " errors, p50 "
            << o.hist.Quantile(0.5) / 1e6 << " ms" << std::endl;
}

}  // namespace

int RunPresence(const std::string& grpcAddr, const std::string& redisHost, int callers, int ms) {
  seed(redisHost);
  std::vector<std::string> keys;
  for (int i = 0; i < channels; ++i) keys.push_back("pusher:ch:" + channelID(i) + ":conns");

  Outcome floor = measure(callers, ms, [&] {
    // The shared pointer makes the returned lambda copyable and closes the connection with
    // redisFree when the thread's last copy goes.
    auto c = std::shared_ptr<redisContext>(dial(redisHost), redisFree);
    return [c, &keys] {
      for (const auto& k : keys) {
        auto* r = static_cast<redisReply*>(redisCommand(c.get(), "HVALS %s", k.c_str()));
        // The null test comes first, since a lost connection yields no reply to look into. The
        // count of ten holds the floor to the same check as the service's answer.
        bool ok = r != nullptr && r->type == REDIS_REPLY_ARRAY &&
                  r->elements == static_cast<size_t>(humansPerChannel);
        freeReplyObject(r);
        if (!ok) return false;
      }
      return true;
    };
  });

  // All callers' stubs share this one channel, and with it whatever connections gRPC opens
  // underneath.
  auto channel = grpc::CreateChannel(grpcAddr, grpc::InsecureChannelCredentials());
  // Built once and only read by the callers, so the threads can share it without a lock.
  pusher::BulkGetPresenceRequest req;
  for (int i = 0; i < channels; ++i) req.add_channel_ids(channelID(i));
  Outcome ours = measure(callers, ms, [&] {
    auto stub =
        std::shared_ptr<pusher::PusherService::Stub>(pusher::PusherService::NewStub(channel));
    return [stub, &req] {
      // A ClientContext serves a single RPC, so each call makes a new one; its deadline is
      // absolute and has to be computed afresh as well.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      pusher::BulkGetPresenceResponse res;
      grpc::Status st = stub->BulkGetPresence(&ctx, req, &res);
      if (!st.ok() || res.presences_size() != channels) return false;
      // Every channel holds its ten humans: a wrong answer does not count as a call.
      for (const auto& [id, p] : res.presences()) {
        if (p.human_ids_size() != humansPerChannel) return false;
      }
      return true;
    };
  });
  report("presence", ours);
  report("floor", floor);
  // Only the service's errors decide the status; those of the floor show up in its stderr line.
  return ours.errors == 0 ? 0 : 1;
}

namespace {

// The service's own membership query, unprepared, as it sends it.
const char* const isMemberQuery =
    "SELECT EXISTS(SELECT 1 FROM networks n LEFT JOIN network_members nm ON nm.network_id = "
    "n.id AND nm.human_id = $2 WHERE n.id = $1 AND (n.admin_human_id = $2 OR nm.human_id IS "
    "NOT NULL))";

// `batch` connections' membership queries in one round trip (libpq's pipeline mode): true
// when every one was answered.
bool membershipBatch(PGconn* pg, int batch, const char* network, const char* human) {
  // The same two values serve every query of the batch: $1 is the network, $2 the human.
  const char* params[2] = {network, human};
  if (PQenterPipelineMode(pg) != 1) return false;
  bool ok = true;
  for (int i = 0; i < batch; ++i) {
    // Once one send fails, the short circuit skips the remaining ones, the sync and the reading of
    // results.
    ok = ok && PQsendQueryParams(pg, isMemberQuery, 2, nullptr, params, nullptr, nullptr, 0) == 1;
  }
  // The sync marks the end of the batch and flushes what libpq has queued; without it the server
  // could hold back its answers and PQgetResult would wait.
  ok = ok && PQpipelineSync(pg) == 1;
  for (int i = 0; ok && i < batch; ++i) {
    PGresult* res = PQgetResult(pg);
    ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    PQclear(PQgetResult(pg));  // the null that ends each query's results
  }
  if (ok) {
    // The sync has a result of its own, after those of the queries. It must be read too, or the
    // connection would not be idle and could not leave pipeline mode.
    PGresult* sync = PQgetResult(pg);
    ok = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
  }
  // The exit is tried whatever `ok` says, because it is the left operand. It fails while results
  // are still pending, and the caller then gives up the connection.
  return PQexitPipelineMode(pg) == 1 && ok;
}

// The subscribe and leave commands of `batch` connections on one channel, all written at once
// and answered in one round trip: true when none failed.
bool presenceBatch(redisContext* r, int batch, const std::string& channel, int caller,
                   uint64_t round) {
  const std::string key = "pusher:ch:" + channel + ":conns";
  const std::string events = "pusher:events:" + channel;
  std::vector<std::string> fields;
  for (int i = 0; i < batch; ++i) {
    // Caller, round and index keep the fields of all threads and rounds apart: caller 2, round 7,
    // index 5 is floorpod:2-7-5.
    fields.push_back("floorpod:" + std::to_string(caller) + "-" + std::to_string(round) + "-" +
                     std::to_string(i));
  }
  int sent = 0;
  auto append = [&](std::initializer_list<const char*> args) {
    std::vector<const char*> argv(args);
    // This only formats the command into the context's output buffer, so the argument vector may
    // go away on return. With null lengths hiredis uses strlen, so the arguments must be
    // null-terminated.
    redisAppendCommandArgv(r, static_cast<int>(argv.size()), argv.data(), nullptr);
    ++sent;
  };
  // All subscribes are queued before the first leave, so the hash fills up over the batch and the
  // later HVALS return longer lists.
  for (int i = 0; i < batch; ++i) {
    const char* f = fields[static_cast<size_t>(i)].c_str();
    append({"HVALS", key.c_str()});
    append({"HSET", key.c_str(), f, "h1"});
    append({"PUBLISH", events.c_str(), "{\"type\":\"join\"}"});
    append({"HVALS", key.c_str()});
  }
  for (int i = 0; i < batch; ++i) {
    const char* f = fields[static_cast<size_t>(i)].c_str();
    append({"HDEL", key.c_str(), f});
    append({"HVALS", key.c_str()});
    append({"PUBLISH", events.c_str(), "{\"type\":\"leave\"}"});
    append({"DEL", key.c_str()});
  }
  bool ok = true;
  // The first redisGetReply writes out the whole buffer. Exactly one reply is read per command (a
  // batch of 64 has 64 * 8 = 512), so that the next round does not meet leftovers of this one.
  for (int i = 0; i < sent; ++i) {
    void* raw = nullptr;
    if (redisGetReply(r, &raw) != REDIS_OK || raw == nullptr) return false;
    auto* reply = static_cast<redisReply*>(raw);
    // An error reply marks the batch as failed but the reading goes on; only a broken connection
    // returns early.
    ok = ok && reply->type != REDIS_REPLY_ERROR;
    freeReplyObject(reply);
  }
  return ok;
}

// What the stores sustain for churn's commands when many connections' commands go together:
// `callers` threads, each with its own PostgreSQL and Redis connection, each sending the
// membership queries of `batch` connections in one round trip and then their presence
// commands in another. Connections (of churn's subscribe and leave) per second.
double pipelinedChurnFloor(const std::string& pgURL, const std::string& redisHost, int ms,
                           int callers, int batch) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, errors{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < callers; ++t) {
    // `t` is captured by value because the loop changes it while the threads start; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      PGconn* pg = PQconnectdb(pgURL.c_str());
      redisContext* r = nullptr;
      // An exception that leaves a thread's function ends the process, so a failed dial is turned
      // into a null context and counted below.
      try {
        r = dial(redisHost);
      } catch (const std::exception&) {
      }
      if (PQstatus(pg) != CONNECTION_OK || r == nullptr) {
        errors += 1;
        PQfinish(pg);
        if (r != nullptr) redisFree(r);
        return;
      }
      // As churn spreads its load workers over channels.
      const std::string channel = "network:net_c" + std::to_string(900 + t);
      for (uint64_t round = 0; !stop.load(); ++round) {
        // The membership batch goes first, and when it fails the presence commands are not sent,
        // as the second operand is skipped.
        bool ok = membershipBatch(pg, batch, "net_c950", "h1") &&
                  presenceBatch(r, batch, channel, t, round);
        if (ok) {
          done += static_cast<uint64_t>(batch);
        } else {
          errors += 1;
          // After a failure unread replies may remain on either connection, so the thread stops
          // using both.
          break;
        }
      }
      redisFree(r);
      PQfinish(pg);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop = true;
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << "  pipelined store floor: " << callers << " callers, " << batch
            << " connections a round trip, " << done.load() << " connections, " << errors.load()
            << " errors" << std::endl;
  // Any error voids the figure: -1 makes RunChurnFloor print "fail" rather than a rate from fewer
  // callers. Otherwise 128000 connections in 2 s give 64000.
  return errors.load() == 0 ? static_cast<double>(done.load()) / secs : -1;
}

}  // namespace

int RunChurnFloor(const std::string& pgURL, const std::string& redisHost, int ms, int callers) {
  PGconn* pg = PQconnectdb(pgURL.c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    std::cerr << "  postgres: " << PQerrorMessage(pg);
    PQfinish(pg);
    return 1;
  }
  redisContext* r = dial(redisHost);
  const char* isMember = isMemberQuery;
  const char* params[2] = {"net_c950", "h1"};
  const char* key = "pusher:ch:network:net_c950:conns";
  const char* events = "pusher:events:network:net_c950";
  Hist h;
  uint64_t errors = 0;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    auto t0 = std::chrono::steady_clock::now();
    // Each query and command below waits for its answer before the next is sent, so one recorded
    // time spans nine round trips: one to PostgreSQL and eight to Redis.
    PGresult* res = PQexecParams(pg, isMember, 2, nullptr, params, nullptr, nullptr, 0);
    bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    const char* cmds[][4] = {{"HVALS", key, nullptr, nullptr},
                             {"HSET", key, "floorpod:conn", "h1"},
                             {"PUBLISH", events, "{\"type\":\"join\"}", nullptr},
                             {"HVALS", key, nullptr, nullptr},
                             {"HDEL", key, "floorpod:conn", nullptr},
                             {"HVALS", key, nullptr, nullptr},
                             {"PUBLISH", events, "{\"type\":\"leave\"}", nullptr},
                             {"DEL", key, nullptr, nullptr}};
    for (auto& c : cmds) {
      // The argument count is read from the null padding: HVALS with its key is 2, PUBLISH with
      // channel and message 3, HSET with field and value 4.
      int argc = c[2] == nullptr ? 2 : (c[3] == nullptr ? 3 : 4);
      auto* reply = static_cast<redisReply*>(redisCommandArgv(r, argc, c, nullptr));
      // A failed command spoils the sequence but does not cut it short, so HDEL and DEL are still
      // tried after a failed HSET.
      ok = ok && reply != nullptr && reply->type != REDIS_REPLY_ERROR;
      freeReplyObject(reply);
    }
    if (ok) {
      h.Record(static_cast<uint64_t>(
          std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0).count()));
    } else {
      ++errors;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("RESULT churn_floor_per_s %.6g\n", static_cast<double>(h.Count()) / secs);
  std::fflush(stdout);
  std::cerr << "  store round trips of one connect+subscribe+leave: p50 " << h.Quantile(0.5) / 1e6
            << " ms, p99 " << h.Quantile(0.99) / 1e6 << " ms, " << errors << " errors" << std::endl;
  redisFree(r);
  PQfinish(pg);
  // Runs for another `ms` after the single connections are closed, so the two measurements do not
  // compete for the stores.
  const double pipelined = pipelinedChurnFloor(pgURL, redisHost, ms, callers, 64);
  if (pipelined > 0) {
    std::printf("RESULT churn_floor_pipelined_per_s %.6g\n", pipelined);
  } else {
    std::printf("RESULT churn_floor_pipelined_per_s fail\n");
  }
  std::fflush(stdout);
  return errors == 0 && pipelined > 0 ? 0 : 1;
}

namespace {

redisContext* dialAddr(const std::string& addr) {
  // The last colon separates the port. std::stoi throws when no number follows it, so a bad port
  // also ends in an exception. No database is selected here, unlike in dial.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("bad address " + addr);
  redisContext* c = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  if (c == nullptr || c->err) throw std::runtime_error("redis connect to " + addr + " failed");
  return c;
}

// SSUBSCRIBE on the first seed, following MOVED to the channel's master; its address in
// `owner`.
redisContext* shardedSubscriber(const std::string& seeds, const char* channel, std::string& owner) {
  // Without a comma find gives npos, and substr then takes the whole string, so a single seed
  // works too.
  owner = seeds.substr(0, seeds.find(','));
  // At most three nodes are tried, so nodes that keep pointing at each other cannot hold this loop
  // forever.
  for (int hop = 0; hop < 3; ++hop) {
    redisContext* c = dialAddr(owner);
    auto* r = static_cast<redisReply*>(redisCommand(c, "SSUBSCRIBE %s", channel));
    if (r != nullptr && r->type == REDIS_REPLY_ERROR && std::strncmp(r->str, "MOVED ", 6) == 0) {
      const std::string e(r->str, r->len);
      // The address is the last word of the error: "MOVED 3999 host:7001" gives host:7001. It is
      // copied out before the reply is freed.
      owner = e.substr(e.rfind(' ') + 1);
      freeReplyObject(r);
      redisFree(c);
      continue;
    }
    const bool ok = r != nullptr && r->type == REDIS_REPLY_ARRAY;
    freeReplyObject(r);
    // The returned context is already subscribed; the caller owns it and must not subscribe again.
    if (ok) return c;
    redisFree(c);
    break;
  }
  throw std::runtime_error("SSUBSCRIBE on the cluster failed");
}

}  // namespace

int RunRedisPubSub(const std::string& redisHost, const std::string& clusterSeeds, double rate,
                   int ms) {
  const char* channel = "pushload:pubsub-latency";
  // On a cluster the hop is sharded pub/sub on the channel's master, as the pods' events go.
  const bool sharded = !clusterSeeds.empty();
  std::string owner;
  // Must come before the publisher's dial, because shardedSubscriber is what fills in `owner`.
  redisContext* sub = sharded ? shardedSubscriber(clusterSeeds, channel, owner) : dial(redisHost);
  redisContext* pub = sharded ? dialAddr(owner) : dial(redisHost);
  // The %b takes two arguments, a pointer and a length, which is why the publish call passes both
  // data and size.
  const char* publish = sharded ? "SPUBLISH %s %b" : "PUBLISH %s %b";
  timeval tv{2, 0};
  // Bounds each wait of the reader at two seconds. Without it a single lost message would leave
  // the reader blocked and the join below would never return.
  redisSetTimeout(sub, tv);
  // The confirmation is awaited before anything is published, since Redis keeps no pub/sub message
  // for a subscriber that comes later.
  if (!sharded) freeReplyObject(redisCommand(sub, "SUBSCRIBE %s", channel));
  // The fraction is cut off: 1000 messages a second for 2500 ms is 2500 messages.
  const uint64_t count = static_cast<uint64_t>(rate * ms / 1000.0);
  Hist h;
  // Written by the reader alone and read by this thread only after the join, so it needs no
  // atomic.
  uint64_t got = 0;
  // The subscriber stamps each message on arrival; the payload is its send time.
  std::thread reader([&] {
    while (got < count) {
      void* raw = nullptr;
      if (redisGetReply(sub, &raw) != REDIS_OK || raw == nullptr) return;
      auto* r = static_cast<redisReply*>(raw);
      // A message has three elements with the payload last. A subscription confirmation ends in an
      // integer instead, so the type test leaves it out.
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
          r->element[2]->type == REDIS_REPLY_STRING) {
        const uint64_t sentNs = std::stoull(std::string(r->element[2]->str, r->element[2]->len));
        const uint64_t now =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
        h.Record(now > sentNs ? now - sentNs : 0);
        ++got;
      }
      freeReplyObject(r);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    // Each send time is counted from the start, not from the previous send, so delays do not add
    // up: at 500 a second message 3 is due at 6 ms. A late publisher does not sleep until it has
    // caught up.
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<uint64_t>(
                                              static_cast<double>(i) * 1e9 / rate)));
    const std::string stamp =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    freeReplyObject(redisCommand(pub, publish, channel, stamp.data(), stamp.size()));
  }
  // The reader uses `sub`, `h` and `got`, so it has to end before the context is freed and the
  // results are read.
  reader.join();
  redisFree(pub);
  redisFree(sub);
  std::cerr << "  redis " << (sharded ? "SPUBLISH on " + owner + " " : "")
            << "publish to subscriber at " << rate << " msg/s: " << got << "/" << count
            << " received, p50 " << h.Quantile(0.5) / 1e6 << " ms, p99.9 "
            << h.Quantile(0.999) / 1e6 << " ms" << std::endl;
  if (got < count) {
    std::printf("RESULT redis_pubsub_p99_ms fail\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("RESULT redis_pubsub_p50_ms %.6g\n", h.Quantile(0.5) / 1e6);
  std::printf("RESULT redis_pubsub_p99_ms %.6g\n", h.Quantile(0.99) / 1e6);
  std::fflush(stdout);
  return 0;
}

}  // namespace load
