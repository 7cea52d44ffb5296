// A client for a Redis Cluster: the slot map (from CLUSTER SHARDS, or CLUSTER SLOTS before
// Redis 7), one pooled Client per node, and blocking commands routed by their key's slot. A
// MOVED reply notes the slot's new owner, refreshes the map and resends; ASK sends ASKING and
// the command to the named node and leaves the map alone; a node that cannot be reached (or a
// cluster that says it is down) refreshes the map and retries within a bounded window, which
// covers a replica's promotion. Safe from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/redis/client.h"

namespace redis {

struct ClusterOptions {
  std::vector<std::string> seeds;  // "host:port" of any nodes of the cluster
  // Password, pool size and time-outs of every node's connections; addr and db are not used
  // (a cluster has database 0 only).
  Options node;
  // How long a command keeps retrying an unreachable node or a cluster that is down before it
  // fails, and the pause between tries.
  std::chrono::milliseconds retryWindow{5000};
  std::chrono::milliseconds retryPause{100};
  // MOVED and ASK replies one command follows at most.
  int maxRedirects = 5;
};

// "h1:p1,h2:p2" as a list; blanks around items are ignored. Fails on an empty list or an item
// without a port.
Result<std::vector<std::string>> ParseSeeds(std::string_view list);

// The slot a command must run in: nothing for a command without keys (any node serves it),
// the server's CROSSSLOT error for keys in different slots. DEL, EXISTS, UNLINK, TOUCH and MGET
// take keys only, MSET keys and values; every other command with keys has its key first.
Result<std::optional<uint16_t>> CommandSlot(const std::vector<std::string_view>& args);
Result<std::optional<uint16_t>> CommandSlot(const std::vector<std::string>& cmd);

// A redirection in a server's error reply: "MOVED <slot> <host:port>" or "ASK ...".
struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(std::string_view errorText);

// How a failed command may be tried again: not at all (the server's answer, or a context that
// ended), after a map refresh when it surely never ran (a dial that failed, TRYAGAIN,
// CLUSTERDOWN), or after a connection lost under it only when running it twice is harmless.
enum class Retry { no, unsent, lost };
Retry RetryKind(const core::Error& err);
// Whether running `cmd` twice leaves what running it once does (reads, SET, HSET, DEL ...).
bool Resendable(std::string_view cmd);

class ClusterClient : public KeyCommands<ClusterClient> {
 public:
  // Loads the map from the first seed that answers; fails when none does.
  static Result<std::shared_ptr<ClusterClient>> Connect(const Context& ctx, ClusterOptions opts);
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  const ClusterOptions& GetOptions() const { return options; }

  // Reloads the map from the first node that answers (known masters, then the seeds).
  Status Refresh(const Context& ctx);
  // A refresh unless one has finished since the map's generation was `seen`: many callers that
  // met the same change refresh once.
  Status RefreshSince(const Context& ctx, uint64_t seen);
  // Counts the map's changes (refreshes and noted owners).
  uint64_t Generation() const;
  // Records that `slot` is served by `addr` now (from a MOVED), until the next refresh.
  void NoteOwner(uint16_t slot, const std::string& addr);

  // The master serving `slot`, as the map has it; empty when none does.
  std::string NodeOf(uint16_t slot) const;
  // Where a command goes: its slot's master, or any master for a command without keys.
  Result<std::string> NodeFor(const std::vector<std::string_view>& args) const;
  // The masters serving at least one slot, in slot order.
  std::vector<std::string> MasterAddrs() const;
  // A node's pooled client (made on first use), for commands aimed at that node: SCAN over
  // one master's keys, say.
  std::shared_ptr<Client> Node(const std::string& addr);
  std::vector<std::shared_ptr<Client>> Masters();

  // Any command, routed by its key (see the top of this file).
  Result<Reply> Do(const Context& ctx, const std::vector<std::string_view>& args);
  // Commands grouped by node, each group written together on one connection of its node; one
  // result per command, in order, a redirected or retried one as Do gives it.
  std::vector<Result<Reply>> Batch(const Context& ctx,
                                   const std::vector<std::vector<std::string>>& cmds);

  // SPUBLISH channel message, on the node of the channel's slot: the number of receivers.
  Result<int64_t> SPublish(const Context& ctx, std::string_view channel, std::string_view message);

 private:
  explicit ClusterClient(ClusterOptions opts);
  // One node's answer to CLUSTER SHARDS or CLUSTER SLOTS as the owner of every slot.
  Result<std::vector<std::string>> loadMap(const Context& ctx, const std::string& addr);
  Result<Reply> sendTo(const Context& ctx, const std::string& addr, bool asking,
                       const std::vector<std::string_view>& args);

  const ClusterOptions options;

  mutable std::shared_mutex mapMu;
  std::vector<std::string> owners;  // guarded by mapMu: one address per slot, empty when none
  uint64_t generation = 0;          // guarded by mapMu

  std::mutex refreshMu;  // one refresh at a time

  std::mutex nodesMu;
  std::unordered_map<std::string, std::shared_ptr<Client>> nodes;  // guarded by nodesMu
};

}  // namespace redis
