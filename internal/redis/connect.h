// Start-up: a Redis client for one database number, proved with a write, a read and a delete.
#pragma once

#include <memory>

#include "internal/redis/client.h"

namespace redis {

// Host from REDIS_HOST (required), port from REDIS_PORT (6379), password from REDIS_PASSWORD
// (none). Every failure is fatal
// (core::Fatal with the command's error text, or "unexpected value").
std::shared_ptr<Client> ConnectAndTestRedis(int db);

}  // namespace redis
