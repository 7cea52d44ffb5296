/*
 * Runs six redis-server processes as one cluster and lets tests query it, kill a node or move
 * slots. The constructor works in a fixed order: pick an address and ports, start the processes,
 * wait for PING, let redis-cli join them, then wait for agreement and replica links. No topology
 * is cached: Nodes asks a running node afresh, and MasterOf, FlushAll and Route build on its
 * answer, so they follow a failover or a moved slot. Entry i of procs belongs to ports[i]; a
 * killed node leaves a null entry, which Nodes and WaitHealthy skip.
 */
#include "tests/support/cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/redis/cluster.h"
#include "internal/redis/slot.h"
#include "tests/support/stores.h"

namespace testsupport {
namespace {

// A std::runtime_error counts as no answer, so the constructor can poll this while a server is
// still starting.
bool answers(const std::string& host, int port) {
  try {
    return RawCommand(host, port, 0, {"PING"}).str == "PONG";
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Whether a node could listen there now: a listener on any address of the port (a pod's
// 0.0.0.0) takes it as well.
bool canBind(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Without SO_REUSEADDR, old connections in TIME_WAIT would make a usable port look taken; a live
  // listener still fails the bind.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Reads a value from "name:value" lines. In "cluster_state:ok\r\n" the name has 13 characters, so
// the value starts at 14 and ends before 16: "ok". A missing field gives an empty string.
std::string infoField(const std::string& info, const std::string& name) {
  auto pos = info.find(name + ":");
  if (pos == std::string::npos) return "";
  auto end = info.find_first_of("\r\n", pos);
  return info.substr(pos + name.size() + 1, end - pos - name.size() - 1);
}

// Standard error is folded into the output, so a failing command's own message reaches the
// exception text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) throw std::runtime_error(cmd + " failed: " + out);
  return out;
}

}  // namespace

RedisCluster::RedisCluster() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/pusher-cluster-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> octet(1, 254);
  // Six ports and their bus ports (10000 above) all below 20000: the pods and servers of the
  // other tests listen on every address at ports from 20000 to 32000 (FreePort).
  std::uniform_int_distribution<int> base(1100, 9990);
  // ports is filled only after every check has passed, which also ends the loop; host is then
  // still the address of that same pick.
  for (int attempt = 0; attempt < 20 && ports.empty(); ++attempt) {
    host = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
           std::to_string(octet(gen));
    // At most 9990, so the last port is 9995 and its bus port 19995.
    const int b = base(gen);
    std::vector<int> ps;
    for (int i = 0; i < 6; ++i) ps.push_back(b + i);
    if (!std::all_of(ps.begin(), ps.end(),
                     [&](int p) { return canBind(host, p) && canBind(host, p + 10000); })) {
      continue;
    }
    ports = ps;
  }
  if (ports.empty()) throw std::runtime_error("no free address for a cluster");
  procs.resize(ports.size());
  // All nodes are launched before the first wait, so they start up side by side.
  for (size_t i = 0; i < ports.size(); ++i) startNode(i);
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!Eventually([&] { return answers(host, ports[i]); }, 10s)) {
      throw std::runtime_error("redis-server did not start on " + Addrs()[i] + ": " +
                               procs[i]->Output());
    }
  }
  // Six addresses with one replica per master make three masters; --cluster-yes accepts the plan
  // without a prompt.
  std::vector<std::string> args{"--cluster", "create"};
  for (const auto& a : Addrs()) args.push_back(a);
  for (const char* a : {"--cluster-replicas", "1", "--cluster-yes"}) args.emplace_back(a);
  redisCli(args);
  if (!WaitHealthy(30s)) throw std::runtime_error("the cluster did not become healthy");
  // A failover needs each replica's link to its master up.
  const bool linked = Eventually(
      [&] {
        for (const auto& n : Nodes()) {
          if (n.master) continue;
          auto info = Command(n.addr, {"INFO", "replication"}).str;
          if (infoField(info, "master_link_status") != "up") return false;
        }
        return true;
      },
      30s);
  if (!linked) throw std::runtime_error("the cluster's replicas did not link up");
}

// SIGTERM allows each node up to 10 s to end; clearing procs then kills what still runs, before
// the directory with the nodes' files is removed. The error code keeps remove_all from throwing
// out of a destructor.
RedisCluster::~RedisCluster() {
  for (auto& p : procs) {
    if (!p) continue;
    p->Signal(SIGTERM);
    p->Wait(10s);
  }
  procs.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// All nodes share one directory, so the config file name carries the port. The node timeout of
// 2000 ms lets a killed master be noticed quickly, and snapshots and the append-only file are off.
void RedisCluster::startNode(size_t i) {
  const std::string port = std::to_string(ports[i]);
  procs[i] = std::make_unique<Process>(
      std::vector<std::string>{
          "/usr/bin/redis-server", "--port", port, "--bind", host, "--cluster-enabled", "yes",
          "--cluster-announce-ip", host, "--cluster-config-file", dir + "/nodes-" + port + ".conf",
          "--cluster-node-timeout", "2000", "--save", "", "--appendonly", "no", "--dir", dir},
      std::map<std::string, std::string>{});
}

// Each argument is put in single quotes for the shell, so it must not contain one itself.
std::string RedisCluster::redisCli(const std::vector<std::string>& args) const {
  std::string cmd = "/usr/bin/redis-cli";
  for (const auto& a : args) cmd += " '" + a + "'";
  return run(cmd);
}

std::string RedisCluster::Seeds() const {
  std::string out;
  for (const auto& a : Addrs()) out += (out.empty() ? "" : ",") + a;
  return out;
}

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (int p : ports) out.push_back(host + ":" + std::to_string(p));
  return out;
}

int RedisCluster::portOf(const std::string& addr) const {
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// Only the port is taken from addr, since all nodes share host.
redis::Reply RedisCluster::Command(const std::string& addr,
                                   const std::vector<std::string>& args) const {
  return RawCommand(host, portOf(addr), 0, args);
}

// The result is one node's view, which can lag behind the others' until they have exchanged news.
std::vector<RedisCluster::Node> RedisCluster::Nodes() const {
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!procs[i]) continue;
    std::string text;
    try {
      text = Command(Addrs()[i], {"CLUSTER", "NODES"}).str;
    } catch (const std::runtime_error&) {
      continue;
    }
    std::vector<Node> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string id, addr, flags, masterID, ping, pong, epoch, link, range;
      // Eight fields come before the slot ranges; a line with fewer is skipped.
      if (!(f >> id >> addr >> flags >> masterID >> ping >> pong >> epoch >> link)) continue;
      Node n;
      n.id = id;
      n.addr = addr.substr(0, addr.find('@'));
      n.master = flags.find("master") != std::string::npos;
      // This also matches "fail?", so a node merely suspected by the answering one counts as
      // failed.
      n.failed = flags.find("fail") != std::string::npos;
      if (!n.master) n.masterID = masterID;
      while (f >> range) {
        if (range.front() == '[') continue;  // a slot being migrated
        // "0-5460" gives the pair (0, 5460), and a lone "7000" gives (7000, 7000).
        auto dash = range.find('-');
        int from = std::stoi(range.substr(0, dash));
        int to = dash == std::string::npos ? from : std::stoi(range.substr(dash + 1));
        n.slots.emplace_back(from, to);
      }
      out.push_back(std::move(n));
    }
    return out;
  }
  throw std::runtime_error("no cluster node answers");
}

std::string RedisCluster::MasterOf(int slot) const {
  for (const auto& n : Nodes()) {
    // A dead master can still be listed with its slots until a replica takes over.
    if (!n.master || n.failed) continue;
    for (auto [from, to] : n.slots) {
      if (slot >= from && slot <= to) return n.addr;
    }
  }
  return "";
}

// Replicas refuse writes and receive the flush from their masters by replication.
void RedisCluster::FlushAll() const {
  for (const auto& n : Nodes()) {
    if (n.master && !n.failed) Command(n.addr, {"FLUSHALL"});
  }
}

redis::Reply RedisCluster::Route(const std::vector<std::string>& args) const {
  std::vector<std::string> cmd = args;
  if (!cmd.empty() && cmd[0] == "PUBLISH") cmd[0] = "SPUBLISH";
  std::optional<uint16_t> slot;
  if (cmd.size() >= 3 && cmd[0] == "PUBSUB" && cmd[1] == "NUMSUB") {
    cmd[1] = "SHARDNUMSUB";
    // The first channel alone picks the node.
    slot = redis::KeySlot(cmd[2]);
  } else if (auto s = redis::CommandSlot(cmd); s && *s) {
    // CommandSlot returns nested optionals; both must hold a value for the command to have a slot.
    slot = **s;
  }
  if (!slot) {
    redis::Reply last;
    for (const auto& n : Nodes()) {
      if (n.master && !n.failed) last = Command(n.addr, cmd);
    }
    return last;
  }
  // The owner is looked up again on each attempt, so a retry reaches the slot's new master. Other
  // errors are rethrown at once; these are rethrown on attempt 50, after 49 pauses of 100 ms,
  // about 4.9 s.
  for (int attempt = 1;; ++attempt) {
    try {
      return Command(MasterOf(*slot), cmd);
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      const bool again = what.find("MOVED") != std::string::npos ||
                         what.find("ASK") != std::string::npos ||
                         what.find("TRYAGAIN") != std::string::npos ||
                         what.find("cannot connect") != std::string::npos;
      if (!again || attempt == 50) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
}

// SIGKILL leaves the node no time to tell its peers, so they find out through the node timeout.
void RedisCluster::Kill(const std::string& addr) {
  for (size_t i = 0; i < ports.size(); ++i) {
    if (procs[i] && Addrs()[i] == addr) {
      procs[i]->Signal(SIGKILL);
      procs[i]->Wait(10s);
      procs[i].reset();
      return;
    }
  }
  throw std::runtime_error("no running node at " + addr);
}

// redis-cli wants node ids for source and target; fromAddr itself is just its way into the
// cluster.
void RedisCluster::Reshard(const std::string& fromAddr, const std::string& toAddr, int count) {
  const std::string from = Command(fromAddr, {"CLUSTER", "MYID"}).str;
  const std::string to = Command(toAddr, {"CLUSTER", "MYID"}).str;
  redisCli({"--cluster", "reshard", fromAddr, "--cluster-from", from, "--cluster-to", to,
            "--cluster-slots", std::to_string(count), "--cluster-yes"});
  if (!WaitHealthy(30s)) throw std::runtime_error("the cluster did not settle after a reshard");
}

bool RedisCluster::WaitHealthy(std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        // Holds the previous node's owner list, against which the next one is compared.
        std::string view;
        for (size_t i = 0; i < ports.size(); ++i) {
          if (!procs[i]) continue;
          try {
            auto info = Command(Addrs()[i], {"CLUSTER", "INFO"}).str;
            if (infoField(info, "cluster_state") != "ok") return false;
            // A live master without slots is a replica this node has not heard about yet.
            auto nodes = Command(Addrs()[i], {"CLUSTER", "NODES"}).str;
            std::istringstream lines(nodes);
            std::string line;
            while (std::getline(lines, line)) {
              std::istringstream f(line);
              std::string id, addr, flags, rest, slot;
              f >> id >> addr >> flags;
              // Skips the master id, ping, pong, epoch and link fields, so the next read finds the
              // first slot range, if there is one.
              for (int k = 0; k < 5; ++k) f >> rest;
              const bool liveMaster = flags.find("master") != std::string::npos &&
                                      flags.find("fail") == std::string::npos;
              if (liveMaster && !(f >> slot)) return false;
            }
            // Every node names the same owner for every slot.
            auto slots = Command(Addrs()[i], {"CLUSTER", "SLOTS"});
            std::vector<std::string> owners;
            for (const auto& r : slots.elements) {
              // An entry holds the first slot, the last slot and then the master as address and
              // port. The port is enough to tell nodes apart here: slots 0 to 5460 on port 1100
              // become "0-5460@1100".
              owners.push_back(std::to_string(r.elements[0].integer) + "-" +
                               std::to_string(r.elements[1].integer) + "@" +
                               std::to_string(r.elements[2].elements[1].integer));
            }
            // Sorting makes the comparison independent of the order in which a node lists its
            // ranges.
            std::sort(owners.begin(), owners.end());
            std::string mine;
            for (const auto& o : owners) mine += o + ",";
            if (!view.empty() && mine != view) return false;
            view = mine;
          } catch (const std::runtime_error&) {
            // A node that cannot answer yet makes this pass fail, and Eventually polls again until
            // the timeout.
            return false;
          }
        }
        return true;
      },
      timeout);
}

}  // namespace testsupport
