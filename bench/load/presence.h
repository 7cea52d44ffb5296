// The presence-query workload: BulkGetPresence of 100 channels from several callers, next to
// the floor of the same 100 HVALS sent one after another by a direct Redis client.
#pragma once

#include <string>

namespace load {

// Seeds 100 presence hashes in database 5 of `redisHost`, then measures both for `ms` each.
int RunPresence(const std::string& grpcAddr, const std::string& redisHost, int callers, int ms);

}  // namespace load

namespace load {

// The store round trips the hub makes, one after another, for one connection that subscribes
// and leaves: the membership query, then HVALS, HSET, PUBLISH, HVALS (subscribe) and HDEL,
// HVALS, PUBLISH, DEL (disconnect), with direct clients for `ms`: how many such sequences a
// second one thread gets through. Then the same commands of many connections at once,
// pipelined, from `callers` threads: what the stores themselves sustain.
int RunChurnFloor(const std::string& pgURL, const std::string& redisHost, int ms, int callers);

// Redis's own publish-to-subscriber latency: one publisher at `rate` messages a second for `ms`,
// one subscriber, each on its own hiredis connection; p50 and p99. With `clusterSeeds`
// (host:port,...) the same through SPUBLISH and SSUBSCRIBE on the channel's master.
int RunRedisPubSub(const std::string& redisHost, const std::string& clusterSeeds, double rate,
                   int ms);

}  // namespace load
