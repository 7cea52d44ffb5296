// A local Redis Cluster for tests: three masters and three replicas on one loopback address of
// its own and six ports from a random base below 32768 (their bus ports, 10000 above, too), so
// that test binaries running side by side never meet. Started by the constructor, gone with
// the object. Each node announces the address: a cluster bus connection between loopback
// addresses comes from 127.0.0.1, which is not where the node listens. Faults on demand: a master
// killed, slots moved with redis-cli's reshard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/redis/client.h"
#include "tests/support/process.h"

namespace testsupport {

class RedisCluster {
 public:
  // One node as CLUSTER NODES shows it.
  struct Node {
    std::string id;
    std::string addr;  // host:port
    bool master = false;
    std::string masterID;  // a replica's master
    bool failed = false;
    std::vector<std::pair<int, int>> slots;  // ranges, both ends included
  };

  RedisCluster();  // starts six nodes, creates the cluster, waits until every node says ok
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  const std::string& Host() const { return host; }
  // "host:p1,host:p2,...": every node, for REDIS_CLUSTER_NODES.
  std::string Seeds() const;
  std::vector<std::string> Addrs() const;
  // A raw command on a fresh connection to one node; a server error throws its text.
  redis::Reply Command(const std::string& addr, const std::vector<std::string>& args) const;
  // The cluster as a live node sees it (the first that answers).
  std::vector<Node> Nodes() const;
  // The address of the master serving `slot` now; empty when none.
  std::string MasterOf(int slot) const;
  // FLUSHALL on every live master.
  void FlushAll() const;
  // A command as the pods' store would run it: on the master of its key's slot (following a
  // MOVED while a slot moves), PUBLISH as SPUBLISH and PUBSUB NUMSUB as PUBSUB SHARDNUMSUB on
  // the channel's node; a command without a key on every live master (the last one's reply).
  redis::Reply Route(const std::vector<std::string>& args) const;

  // SIGKILL to the node at `addr`, reaped; it stays down.
  void Kill(const std::string& addr);
  // Moves `count` slots from one master to another with `redis-cli --cluster reshard` and
  // waits until every live node agrees again; throws when redis-cli fails.
  void Reshard(const std::string& fromAddr, const std::string& toAddr, int count);
  // Waits until every live node says cluster_state:ok and agrees on who serves every slot;
  // false after `timeout`.
  bool WaitHealthy(std::chrono::milliseconds timeout = 30s) const;

 private:
  int portOf(const std::string& addr) const;
  void startNode(size_t i);
  std::string redisCli(const std::vector<std::string>& args) const;

  std::string host;
  std::string dir;
  std::vector<int> ports;
  std::vector<std::unique_ptr<Process>> procs;  // null once killed
};

}  // namespace testsupport
