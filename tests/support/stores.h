// Real stores for tests, each started by the test itself and gone with it:
// a redis-server on a loopback address of its own (port 6379, as the service always dials),
// and a throwaway PostgreSQL cluster on a free loopback port with the schema applied.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/redis/client.h"
#include "tests/support/process.h"

struct redisContext;

namespace testsupport {

class RedisCluster;  // cluster.h

// With PUSHER_TEST_REDIS=cluster, a Redis Cluster beside the server: the pods of the test keep
// presence, heartbeats and events there (REDIS_CLUSTER_NODES), sessions in database 4 here.
bool ClusterMode();

class RedisServer {
 public:
  RedisServer();  // picks a free address 127.x.y.z and starts (and the cluster, in cluster mode)
  ~RedisServer();

  const std::string& Host() const { return host; }
  std::string Addr() const { return host + ":6379"; }
  void Start();
  void Stop();  // SIGTERM and wait; the address stays reserved for Start()
  std::shared_ptr<redis::Client> Client(int db) const;
  // A raw command on a fresh connection, for set-up and checks: FLUSHALL, CLIENT PAUSE ...
  // Database 5 is the pods' presence and events store: in cluster mode it goes to the cluster
  // (RedisCluster::Route).
  redis::Reply Command(int db, const std::vector<std::string>& args) const;
  // Both, in cluster mode.
  void FlushAll() const;
  // The cluster in cluster mode; null otherwise.
  RedisCluster* Cluster() const { return cluster.get(); }

 private:
  std::string host;
  std::unique_ptr<Process> proc;
  std::unique_ptr<RedisCluster> cluster;
};

// What other pods hear on one channel: a SUBSCRIBE to its "pusher:events:" Redis channel (an
// SSUBSCRIBE on the node of its slot, in cluster mode).
class EventListener {
 public:
  EventListener(const RedisServer& redis, const std::string& channelID,
                std::chrono::milliseconds timeout = 15s);
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;
  // The next published event's bytes; nothing on time-out or a broken connection.
  std::optional<std::string> Next();
  // Events until one holds `text`; that one, or nothing.
  std::optional<std::string> NextWith(const std::string& text, int most = 10);

 private:
  ::redisContext* ctx = nullptr;
};

class PostgresServer {
 public:
  // initdb into a temporary folder, start, create the schema; with `statementStats`, also
  // pg_stat_statements, so that a test can count the statements run.
  explicit PostgresServer(bool statementStats = false);
  ~PostgresServer();

  // "postgres://postgres@127.0.0.1:PORT/postgres?sslmode=disable"
  std::string Url() const;
  int Port() const { return port; }
  void Start();
  void Stop();
  // Runs SQL through psql; throws on failure.
  void Sql(const std::string& sql) const;
  // The first column of the first row of a query's answer, as psql prints it.
  std::string Value(const std::string& sql) const;
  // Empties the three tables.
  void Truncate() const;

 private:
  std::string dir;
  int port = 0;
  bool statementStats = false;
  std::unique_ptr<Process> proc;
};

// A raw command on a fresh connection to host:port (after SELECT db unless db is 0); a server
// error reply throws with the server's text.
redis::Reply RawCommand(const std::string& host, int port, int db,
                        const std::vector<std::string>& args);

// The schema file of the repository.
std::string SchemaPath();

}  // namespace testsupport
