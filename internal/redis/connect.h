// Start-up: a Redis client for one database number, proved with a write, a read and a delete.
#pragma once

#include <memory>

#include "internal/redis/client.h"
#include "internal/redis/cluster.h"

namespace redis {

// Host from REDIS_HOST (required), port from REDIS_PORT (6379), password from REDIS_PASSWORD
// (none). Every failure is fatal
// (core::Fatal with the command's error text, or "unexpected value").
std::shared_ptr<Client> ConnectAndTestRedis(int db);

// The cluster named by REDIS_CLUSTER_NODES (its seeds; password from REDIS_PASSWORD), its slot
// map loaded, the same test run through it, and every master answering PING. Fatal as above.
std::shared_ptr<ClusterClient> ConnectAndTestCluster(std::string_view seeds);

}  // namespace redis
