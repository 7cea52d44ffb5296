#include "internal/redis/connect.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "internal/core/exit.h"
#include "internal/core/log.h"
#include "internal/utils/env.h"
#include "internal/utils/settings.h"

namespace redis {
namespace {

constexpr std::string_view testValue = "value";

// A key of this process's own: pods starting together share the database, and one pod's
// DEL of a shared key could land between another's SET and GET. The random part keeps
// pods apart whose process ids agree (every container's entry runs as pid 1).
std::string testKey() {
  std::random_device rd;
  uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return "pusher:startup-test:" + std::to_string(getpid()) + ":" + buf;
}

}  // namespace

std::shared_ptr<Client> ConnectAndTestRedis(int db) {
  std::string host = utils::MustGetEnv("REDIS_HOST");
  auto port = utils::RedisPort();
  if (!port) core::Fatal(port.error().Text());
  Options opts;
  opts.addr = host + ":" + std::to_string(*port);
  opts.password = utils::GetEnvOr("REDIS_PASSWORD", "");
  opts.db = db;
  auto client = std::make_shared<Client>(opts);

  Context ctx = Context::Background();
  std::string key = testKey();
  if (auto st = client->Set(ctx, key, testValue); !st) core::Fatal(st.error().Text());
  auto value = client->Get(ctx, key);
  if (!value) core::Fatal(value.error().Text());
  core::log::Debug("redis test", {{"key", *value}});
  if (*value != testValue) core::Fatal("unexpected value");
  if (auto n = client->Del(ctx, key); !n) core::Fatal(n.error().Text());
  return client;
}

std::shared_ptr<ClusterClient> ConnectAndTestCluster(std::string_view seeds) {
  auto list = ParseSeeds(seeds);
  if (!list) core::Fatal(list.error().Text());
  ClusterOptions opts;
  opts.seeds = std::move(*list);
  opts.node.password = utils::GetEnvOr("REDIS_PASSWORD", "");
  Context ctx = Context::Background();
  auto connected = ClusterClient::Connect(ctx, opts);
  if (!connected) core::Fatal(connected.error().Text());
  std::shared_ptr<ClusterClient> cluster = std::move(*connected);

  std::string key = testKey();
  if (auto st = cluster->Set(ctx, key, testValue); !st) core::Fatal(st.error().Text());
  auto value = cluster->Get(ctx, key);
  if (!value) core::Fatal(value.error().Text());
  core::log::Debug("redis test", {{"key", *value}});
  if (*value != testValue) core::Fatal("unexpected value");
  if (auto n = cluster->Del(ctx, key); !n) core::Fatal(n.error().Text());
  // The test key proved one master; the others carry their slots' presence and events.
  for (const auto& node : cluster->Masters()) {
    if (auto r = node->Do(ctx, {"PING"}); !r) core::Fatal(r.error().Text());
  }
  return cluster;
}

}  // namespace redis
