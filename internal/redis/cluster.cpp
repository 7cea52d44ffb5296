/*
 * Sends each command to the cluster node that serves its key's slot and follows the slots as they
 * move. slotOf finds the slot from the arguments, `owners` maps it to a master's address, and Node
 * gives the pooled Client for that address. Do loops over this path, following redirects and
 * retrying by RetryKind; Batch sends one group per node and leaves what can be sent again to Do.
 * Refresh replaces `owners`, and Connect runs it before handing out a client. mapMu guards
 * `owners` and `generation`, which grows with each change so that callers can tell whether the map
 * has moved since they looked.
 */
#include "internal/redis/cluster.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>

#include "internal/redis/slot.h"

namespace redis {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // toupper is undefined for a negative char, hence the casts to unsigned char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](auto n) { return equalFold(name, n); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Worded as a Redis server words it. RetryKind gives Retry::no for this text, so Do returns it at
// once, without contacting a node.
const char* const crossSlot = "CROSSSLOT Keys in request don't hash to the same slot";

// The fields of a flat map reply ("name", value, "name", value ...).
const Reply* field(const Reply& map, std::string_view name) {
  if (map.type != Reply::Type::array) return nullptr;
  // Stops before a last name that has no value. The result points into `map` and is valid only as
  // long as that reply is.
  for (size_t i = 0; i + 1 < map.elements.size(); i += 2) {
    if (map.elements[i].str == name) return &map.elements[i + 1];
  }
  return nullptr;
}

std::string hostPort(std::string host, int64_t port) {
  // A host with colons of its own goes in brackets, so that the last ':' still sets off the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string hostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

core::Error unexpected(std::string_view what) {
  return core::Error("redis: unexpected reply to " + std::string(what));
}

// Fills `owners` from CLUSTER SHARDS: each shard's online master serves its slot ranges.
Status fromShards(const Reply& r, const std::string& asked, std::vector<std::string>& owners) {
  if (r.type != Reply::Type::array) return core::Fail(unexpected("CLUSTER SHARDS"));
  for (const Reply& shard : r.elements) {
    const Reply* slots = field(shard, "slots");
    const Reply* nodes = field(shard, "nodes");
    if (slots == nullptr || nodes == nullptr || nodes->type != Reply::Type::array) {
      return core::Fail(unexpected("CLUSTER SHARDS"));
    }
    std::string master;
    bool online = false;
    for (const Reply& node : nodes->elements) {
      const Reply* role = field(node, "role");
      const Reply* port = field(node, "port");
      if (role == nullptr || role->str != "master" || port == nullptr) continue;
      const Reply* health = field(node, "health");
      const bool up = health != nullptr && health->str == "online";
      // The first master listed is kept unless it is not online and this one is. With a failed A
      // followed by an online B, B replaces A, and a further master after B is passed over.
      if (!master.empty() && (online || !up)) continue;
      std::string host;
      for (const char* name : {"endpoint", "ip"}) {
        const Reply* h = field(node, name);
        // An empty value or "?" names no usable host. The next key is tried then, and after both
        // the host that was asked.
        if (h != nullptr && !h->str.empty() && h->str != "?") {
          host = h->str;
          break;
        }
      }
      if (host.empty()) host = hostOf(asked);
      master = hostPort(host, port->integer);
      online = up;
    }
    // The slots of a shard without a master stay empty in `owners`; NodeFor reports them as
    // CLUSTERDOWN, which Do retries.
    if (master.empty()) continue;
    // The ranges are flat pairs with both ends included: [0, 99, 200, 299] fills 0 to 99 and 200
    // to 299 and leaves 100 to 199 as they were.
    for (size_t i = 0; i + 1 < slots->elements.size(); i += 2) {
      int64_t from = slots->elements[i].integer, to = slots->elements[i + 1].integer;
      // Keeps the index inside `owners`, which the caller must have sized to slotCount.
      if (from < 0 || to >= slotCount || from > to) return core::Fail(unexpected("CLUSTER SHARDS"));
      for (int64_t s = from; s <= to; ++s) owners[static_cast<size_t>(s)] = master;
    }
  }
  return {};
}

// Fills `owners` from CLUSTER SLOTS: [from, to, [host, port, id], replicas...] per range.
Status fromSlots(const Reply& r, const std::string& asked, std::vector<std::string>& owners) {
  if (r.type != Reply::Type::array) return core::Fail(unexpected("CLUSTER SLOTS"));
  for (const Reply& range : r.elements) {
    if (range.type != Reply::Type::array || range.elements.size() < 3 ||
        range.elements[2].type != Reply::Type::array || range.elements[2].elements.size() < 2) {
      return core::Fail(unexpected("CLUSTER SLOTS"));
    }
    int64_t from = range.elements[0].integer, to = range.elements[1].integer;
    if (from < 0 || to >= slotCount || from > to) return core::Fail(unexpected("CLUSTER SLOTS"));
    std::string host = range.elements[2].elements[0].str;
    if (host.empty() || host == "?") host = hostOf(asked);
    std::string master = hostPort(host, range.elements[2].elements[1].integer);
    for (int64_t s = from; s <= to; ++s) owners[static_cast<size_t>(s)] = master;
  }
  return {};
}

// The slot a command must go to, or an empty optional when any node will do. A template, so that
// it reads both views and owned strings.
template <class Args>
Result<std::optional<uint16_t>> slotOf(const Args& args) {
  if (args.size() < 2) return std::optional<uint16_t>();
  std::string_view name = args[0];
  // The second argument of these is not a key: without this list, the cursor 0 of "SCAN 0" would
  // be hashed as one.
  if (oneOf(name, {"PING",      "ECHO",     "SCAN",    "INFO",   "CLUSTER",   "DBSIZE",
                   "FLUSHDB",   "FLUSHALL", "TIME",    "CONFIG", "ASKING",    "READONLY",
                   "READWRITE", "CLIENT",   "COMMAND", "KEYS",   "RANDOMKEY", "SELECT",
                   "AUTH",      "HELLO",    "WAIT",    "SCRIPT"})) {
    return std::optional<uint16_t>();
  }
  size_t stride = 0;
  // The stride is the distance between keys. "MSET a 1 b 2" has its keys at 1 and 3, hence 2. With
  // a stride of 0 only args[1] is looked at, so a command with several keys must be named here for
  // the others to be checked.
  if (oneOf(name, {"DEL", "EXISTS", "UNLINK", "TOUCH", "MGET"})) stride = 1;
  if (equalFold(name, "MSET")) stride = 2;
  const uint16_t slot = KeySlot(args[1]);
  for (size_t i = 1 + stride; stride != 0 && i < args.size(); i += stride) {
    if (KeySlot(args[i]) != slot) return core::Fail(crossSlot);
  }
  return std::optional<uint16_t>(slot);
}

}  // namespace

// Blank items are skipped, so "a:1, ,b:2" gives two seeds, but one item without a host or a port
// fails the whole list. The port is not checked to be a number.
Result<std::vector<std::string>> ParseSeeds(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      return core::Fail("redis: cluster node " + std::string(item) + " is not host:port");
    }
    out.emplace_back(item);
  }
  if (out.empty()) return core::Fail("redis: no cluster nodes");
  return out;
}

Result<std::optional<uint16_t>> CommandSlot(const std::vector<std::string_view>& args) {
  return slotOf(args);
}
Result<std::optional<uint16_t>> CommandSlot(const std::vector<std::string>& cmd) {
  return slotOf(cmd);
}

// "MOVED 3999 node-b:6381" gives slot 3999 and that address. Malformed text gives nullopt, and Do
// then treats it as an ordinary error.
std::optional<Redirect> ParseRedirect(std::string_view text) {
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, slot);
  // The digits must reach up to the space, so "39x9" is refused. The upper bound matters to
  // NoteOwner, which uses the slot as an index unchecked.
  if (ec != std::errc() || end != text.data() + space || slot >= slotCount) return std::nullopt;
  r.slot = static_cast<uint16_t>(slot);
  r.addr = std::string(trim(text.substr(space + 1)));
  if (r.addr.empty()) return std::nullopt;
  return r;
}

// Decides by the error's text whether a command may be sent again: `unsent` for one that was not
// carried out, `lost` for one that may have been, `no` for the rest. Cancellation and deadline are
// tested first, so they end a call whatever their text. Some of the texts are made in this
// library, such as NodeFor's CLUSTERDOWN and the pool time-out in client.cpp, and must keep
// matching.
Retry RetryKind(const core::Error& err) {
  if (err.Is(core::ErrCanceled) || err.Is(core::ErrDeadlineExceeded)) return Retry::no;
  const std::string& t = err.Text();
  if (t.starts_with("dial tcp ") || t.starts_with("TRYAGAIN") || t.starts_with("CLUSTERDOWN") ||
      t == "redis: connection pool timeout") {
    return Retry::unsent;
  }
  if (t.starts_with("read tcp ") || t.starts_with("write tcp ") ||
      t.starts_with("redis: connection is broken") || t.starts_with("redis: poll")) {
    return Retry::lost;
  }
  return Retry::no;
}

// Commands that leave the same data behind when run twice, although the second reply may differ: a
// repeated DEL answers 0. INCR or PUBLISH would take effect twice and must stay out.
bool Resendable(std::string_view cmd) {
  return oneOf(cmd, {"GET", "SET", "DEL", "UNLINK", "EXISTS", "TTL", "EXPIRE", "HSET", "HDEL",
                     "HGET", "HVALS", "HKEYS", "HGETALL", "SCAN", "PING", "MGET"});
}

// `owners` starts with slotCount empty strings, meaning no node known. Its size must not change,
// as slots index it directly.
ClusterClient::ClusterClient(ClusterOptions opts) : options(std::move(opts)), owners(slotCount) {}

ClusterClient::~ClusterClient() = default;

Result<std::shared_ptr<ClusterClient>> ClusterClient::Connect(const Context& ctx,
                                                              ClusterOptions opts) {
  if (opts.seeds.empty()) return core::Fail("redis: no cluster nodes");
  std::shared_ptr<ClusterClient> c(new ClusterClient(std::move(opts)));
  if (auto st = c->Refresh(ctx); !st) return core::Fail(st.error());
  return c;
}

// One Client per address, made on first use and shared from then on, so that all callers use the
// same pool. The database is forced to 0, whatever options.node says, because a cluster is
// addressed through that one.
std::shared_ptr<Client> ClusterClient::Node(const std::string& addr) {
  std::lock_guard lock(nodesMu);
  auto& c = nodes[addr];
  if (!c) {
    Options o = options.node;
    o.addr = addr;
    o.db = 0;
    c = std::make_shared<Client>(std::move(o));
  }
  return c;
}

// Reads into a fresh table, so a failure or a half-read reply leaves the live map alone.
Result<std::vector<std::string>> ClusterClient::loadMap(const Context& ctx,
                                                        const std::string& addr) {
  auto node = Node(addr);
  std::vector<std::string> fresh(slotCount);
  auto shards = node->Do(ctx, {"CLUSTER", "SHARDS"});
  if (shards) {
    if (auto st = fromShards(*shards, addr, fresh); !st) return core::Fail(st.error());
    return fresh;
  }
  // Before Redis 7 there are only slot ranges.
  if (RetryKind(shards.error()) != Retry::no || shards.error().Is(core::ErrCanceled)) {
    return core::Fail(shards.error());
  }
  auto slots = node->Do(ctx, {"CLUSTER", "SLOTS"});
  if (!slots) return core::Fail(slots.error());
  if (auto st = fromSlots(*slots, addr, fresh); !st) return core::Fail(st.error());
  return fresh;
}

// Asks the known masters first, then the seeds not among them, and takes the first map that loads.
// refreshMu lets one load run at a time.
Status ClusterClient::Refresh(const Context& ctx) {
  std::lock_guard lock(refreshMu);
  std::vector<std::string> candidates = MasterAddrs();
  for (const auto& s : options.seeds) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
      candidates.push_back(s);
    }
  }
  std::optional<core::Error> last;
  for (const auto& addr : candidates) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto fresh = loadMap(ctx, addr);
    if (!fresh) {
      last = fresh.error();
      continue;
    }
    // mapMu is held for the swap alone, so commands keep being routed by the old map while a node
    // is asked.
    std::unique_lock m(mapMu);
    owners = std::move(*fresh);
    ++generation;
    return {};
  }
  return core::Fail(core::Error::Wrap(last.value_or(core::Error("no nodes")),
                                      "redis: cannot load the cluster's slots"));
}

// `seen` is a generation the caller read earlier. Taking refreshMu waits for a load in progress;
// if the generation has moved by then, the map is newer than the caller's and nothing is done. The
// inner block ends before Refresh, which locks refreshMu itself.
Status ClusterClient::RefreshSince(const Context& ctx, uint64_t seen) {
  {
    std::lock_guard lock(refreshMu);
    if (Generation() != seen) return {};
  }
  return Refresh(ctx);
}

uint64_t ClusterClient::Generation() const {
  std::shared_lock m(mapMu);
  return generation;
}

// Corrects a single slot. The generation moves only on a real change, so repeated redirects to the
// same node do not look like new maps.
void ClusterClient::NoteOwner(uint16_t slot, const std::string& addr) {
  std::unique_lock m(mapMu);
  if (owners[slot] == addr) return;
  owners[slot] = addr;
  ++generation;
}

std::string ClusterClient::NodeOf(uint16_t slot) const {
  std::shared_lock m(mapMu);
  return owners[slot % slotCount];
}

// The CLUSTERDOWN prefix of both errors makes RetryKind answer `unsent`, so Do waits, refreshes
// the map and tries again.
Result<std::string> ClusterClient::NodeFor(const std::vector<std::string_view>& args) const {
  auto slot = CommandSlot(args);
  if (!slot) return core::Fail(slot.error());
  std::shared_lock m(mapMu);
  if (*slot) {
    if (owners[**slot].empty()) {
      return core::Fail("CLUSTERDOWN redis: no node serves slot " + std::to_string(**slot));
    }
    return owners[**slot];
  }
  // A command without a key goes to the owner of the lowest assigned slot. SCAN or DBSIZE
  // therefore covers that node alone; Masters gives the clients for all of them.
  for (const auto& o : owners) {
    if (!o.empty()) return o;
  }
  return core::Fail("CLUSTERDOWN redis: no node serves any slot");
}

// Each address once, in the order of its first slot. A master that serves no slots does not
// appear.
std::vector<std::string> ClusterClient::MasterAddrs() const {
  std::shared_lock m(mapMu);
  std::vector<std::string> out;
  for (const auto& o : owners) {
    if (!o.empty() && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  }
  return out;
}

std::vector<std::shared_ptr<Client>> ClusterClient::Masters() {
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& addr : MasterAddrs()) out.push_back(Node(addr));
  return out;
}

Result<Reply> ClusterClient::sendTo(const Context& ctx, const std::string& addr, bool asking,
                                    const std::vector<std::string_view>& args) {
  auto node = Node(addr);
  if (!asking) return node->Do(ctx, args);
  // ASKING holds for the next command on the same connection: one batch.
  auto replies = node->Batch(ctx, {{"ASKING"}, std::vector<std::string>(args.begin(), args.end())});
  // The first reply belongs to ASKING and is dropped. Batch gives one result per command even
  // without a connection, so the second is there.
  return std::move(replies[1]);
}

Result<Reply> ClusterClient::Do(const Context& ctx, const std::vector<std::string_view>& args) {
  if (args.empty()) return core::Fail("redis: empty command");
  // This limits retries after failures; redirects are counted apart, against maxRedirects.
  const auto until = core::Clock::now() + options.retryWindow;
  std::optional<std::string> asked;
  int redirects = 0;
  while (true) {
    // Read before routing, so that RefreshSince below can tell whether another thread changed the
    // map while this command was under way.
    const uint64_t seen = Generation();
    Result<Reply> r;
    if (asked) {
      r = sendTo(ctx, *asked, true, args);
      asked.reset();
    } else if (auto addr = NodeFor(args); addr) {
      r = sendTo(ctx, *addr, false, args);
    } else {
      r = core::Fail(addr.error());
    }
    if (r) return r;
    if (auto redirect = ParseRedirect(r.error().Text())) {
      // With maxRedirects at 3, the fourth redirect is returned to the caller as the error it is.
      if (++redirects > options.maxRedirects) return r;
      if (redirect->ask) {
        // Used for the next try only. The map keeps its owner, since ASK does not mean that the
        // slot has changed hands.
        asked = redirect->addr;
      } else {
        NoteOwner(redirect->slot, redirect->addr);
        // NoteOwner may itself have moved the generation, so comparing with `seen` would skip the
        // refresh. Should the refresh fail, the noted slot still leads the next try to the right
        // node.
        const uint64_t noted = Generation();
        (void)RefreshSince(ctx, noted);  // the rest of the map has likely moved as well
      }
      continue;
    }
    const Retry kind = RetryKind(r.error());
    if (kind == Retry::no || (kind == Retry::lost && !Resendable(args[0]))) {
      // The command may have run and is not repeated, but the map is renewed for the commands that
      // follow.
      if (kind == Retry::lost) (void)RefreshSince(ctx, seen);
      return r;
    }
    // Gives up when the pause would reach the end of the window, and returns the last error rather
    // than a time-out.
    if (core::Clock::now() + options.retryPause >= until) return r;
    if (ctx.WaitFor(options.retryPause)) return r;
    (void)RefreshSince(ctx, seen);
  }
}

// Groups are sent one node after another, each in the order of `cmds`. Commands in `alone` run
// after all groups, one by one through Do, so across nodes and resends only the results keep the
// caller's order.
std::vector<Result<Reply>> ClusterClient::Batch(const Context& ctx,
                                                const std::vector<std::vector<std::string>>& cmds) {
  std::vector<Result<Reply>> out(cmds.size(), Result<Reply>(core::Fail("redis: not sent")));
  // Indexes of the commands per node, in order.
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  std::vector<size_t> alone;
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::vector<std::string_view> args(cmds[i].begin(), cmds[i].end());
    auto addr = NodeFor(args);
    if (!addr) {
      alone.push_back(i);
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == *addr; });
    if (g == groups.end()) g = groups.insert(groups.end(), {*addr, {}});
    g->second.push_back(i);
  }
  for (auto& [addr, idx] : groups) {
    std::vector<std::vector<std::string>> part;
    part.reserve(idx.size());
    for (size_t i : idx) part.push_back(cmds[i]);
    auto replies = Node(addr)->Batch(ctx, part);
    for (size_t k = 0; k < idx.size(); ++k) {
      Result<Reply>& r = replies[k];
      // The same choice as in Do: redirects, unsent commands and lost but resendable ones get
      // another try. Any other error is final.
      const bool again =
          !r && (ParseRedirect(r.error().Text()) || RetryKind(r.error()) == Retry::unsent ||
                 (RetryKind(r.error()) == Retry::lost && Resendable(cmds[idx[k]][0])));
      if (again) {
        alone.push_back(idx[k]);
      } else {
        out[idx[k]] = std::move(r);
      }
    }
  }
  // Groups add their failures node by node. If node A returns 2 and node B then returns 1, sorting
  // makes them run as 1, 2.
  std::sort(alone.begin(), alone.end());
  for (size_t i : alone) {
    std::vector<std::string_view> args(cmds[i].begin(), cmds[i].end());
    out[i] = Do(ctx, args);
  }
  return out;
}

// The channel stands where a key would, so slotOf routes by the channel's slot. SPUBLISH is not in
// Resendable: after a lost connection the error is returned rather than risking a second delivery.
Result<int64_t> ClusterClient::SPublish(const Context& ctx, std::string_view channel,
                                        std::string_view message) {
  return IntegerReply(Do(ctx, {"SPUBLISH", channel, message}), "SPUBLISH");
}

}  // namespace redis
