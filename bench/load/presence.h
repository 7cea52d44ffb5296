// The presence-query workload: BulkGetPresence of 100 channels from several callers, next to
// the floor of the same 100 HVALS sent one after another by a direct Redis client.
#pragma once

#include <string>

namespace load {

// Seeds 100 presence hashes in database 5 of `redisHost`, then measures both for `ms` each.
int RunPresence(const std::string& grpcAddr, const std::string& redisHost, int callers, int ms);

}  // namespace load
