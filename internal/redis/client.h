// A Redis client for one server and one database number, with its own pool of connections.
// Every command takes a Context: it is checked before the command, its deadline becomes the
// socket time-out, and its cancellation aborts a command in flight. Safe from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace redis {

using core::Context;
using core::Result;
using core::Status;

// The null reply: a missing key for GET, told apart from every other failure.
extern const core::Error ErrNil;  // "redis: nil"

struct Options {
  std::string addr;  // "host:port", split at the last ':'
  std::string password;
  int db = 0;
  // Zero means: 10 connections per processor.
  int poolSize = 0;
  std::chrono::milliseconds dialTimeout{5000};
  // Bounds a command's read and write when its context has no earlier deadline.
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
};

// A reply of the Redis protocol, for commands without a typed method.
struct Reply {
  enum class Type { nil, status, integer, string, array };
  Type type = Type::nil;
  int64_t integer = 0;
  std::string str;              // status and string
  std::vector<Reply> elements;  // array
};

class Subscription;  // subscription.h

// The typed readings of a reply, as the typed methods below give them (`cmd` names the command
// in the error for a reply of another shape): an integer; an array of strings, where a null
// reply is ErrNil and a missing key an empty list; a string, where a null reply is ErrNil.
Result<int64_t> IntegerReply(Result<Reply> r, std::string_view cmd);
Result<std::string> StringReply(Result<Reply> r, std::string_view cmd);
Result<std::vector<std::string>> StringsReply(Result<Reply> r, std::string_view cmd);

// The typed single-key commands on a client's Do and Batch: one definition for a standalone
// Redis (Client) and a cluster (ClusterClient, which routes each command by its key).
template <class Derived>
class KeyCommands {
 public:
  // SET key value [EX seconds]
  Status Set(const Context& ctx, std::string_view key, std::string_view value,
             std::optional<std::chrono::seconds> ex = std::nullopt);
  // GET key; ErrNil when the key does not exist.
  Result<std::string> Get(const Context& ctx, std::string_view key);
  // DEL key...: the number of keys removed.
  Result<int64_t> Del(const Context& ctx, std::string_view key);
  Result<int64_t> Exists(const Context& ctx, std::string_view key);
  Result<int64_t> HSet(const Context& ctx, std::string_view key, std::string_view field,
                       std::string_view value);
  Result<int64_t> HDel(const Context& ctx, std::string_view key, std::string_view field);
  // HVALS/HKEYS/HGETALL: a missing key gives an empty list; ErrNil only for a null reply.
  Result<std::vector<std::string>> HVals(const Context& ctx, std::string_view key);
  Result<std::vector<std::string>> HKeys(const Context& ctx, std::string_view key);
  Result<std::vector<std::pair<std::string, std::string>>> HGetAll(const Context& ctx,
                                                                   std::string_view key);
  // HVALS of each key in one Batch (on a cluster, one per node); per key as HVals gives it.
  std::vector<Result<std::vector<std::string>>> HValsAll(const Context& ctx,
                                                         const std::vector<std::string>& keys);

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

class Client : public KeyCommands<Client> {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& GetOptions() const;

  // TTL key in seconds: -2 for no such key, -1 for a key without expiry.
  Result<int64_t> Ttl(const Context& ctx, std::string_view key);
  // EXPIRE key seconds: whether the key existed.
  Result<bool> Expire(const Context& ctx, std::string_view key, std::chrono::seconds ttl);
  Result<int64_t> Incr(const Context& ctx, std::string_view key);
  // SCAN cursor MATCH pattern COUNT count: the next cursor and the keys of this batch.
  Result<std::pair<uint64_t, std::vector<std::string>>> Scan(const Context& ctx, uint64_t cursor,
                                                             std::string_view match, int64_t count);
  // PUBLISH channel message: the number of receivers.
  Result<int64_t> Publish(const Context& ctx, std::string_view channel, std::string_view message);

  // Any command; a server error reply becomes an Error with the server's text.
  Result<Reply> Do(const Context& ctx, const std::vector<std::string_view>& args);

  // Several commands on one pooled connection, written together and answered in order: one
  // result per command, each as Do would give it. A failure to get a connection fails all.
  // Blocks the caller; the streaming, non-blocking kind is redis::Pipeline (pipeline.h).
  std::vector<Result<Reply>> Batch(const Context& ctx,
                                   const std::vector<std::vector<std::string>>& cmds);

  // A pattern subscription on a connection of its own (subscription.h).
  std::unique_ptr<Subscription> PSubscribe(std::string pattern);

 private:
  struct Impl;
  // Shared with the cancellation callbacks of waiting borrowers.
  std::shared_ptr<Impl> impl;
};

}  // namespace redis
