// The pod's counters, gauges and histograms, and their Prometheus text form. Counting is a
// relaxed atomic add on a slot of the calling thread's own (the hot paths never share a cache
// line between threads); a scrape adds the slots up. Process-wide; safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// More slots than the pod has busy threads (I/O threads, the hub, gRPC), so that two rarely
// share one.
inline constexpr size_t shardCount = 64;

// The slot the calling thread adds to (threads take slots in turn).
size_t ThreadShard();

class Counter {
 public:
  void Inc(uint64_t n = 1) { cells[ThreadShard()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  std::array<Cell, shardCount> cells;
};

// Latencies of store commands, in fixed buckets from 100 µs to 5 s.
class Histogram {
 public:
  static constexpr std::array<double, 15> bounds{
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
  void Observe(std::chrono::nanoseconds d);
  // Per bucket (the last one past every bound), not cumulative.
  std::array<uint64_t, bounds.size() + 1> Counts() const;
  uint64_t Count() const;
  double SumSeconds() const;

 private:
  std::array<std::atomic<uint64_t>, bounds.size() + 1> counts{};
  std::atomic<uint64_t> sumNanos{0};
};

// One store's commands, by operation, with their errors.
struct StoreOps {
  explicit StoreOps(std::vector<std::string_view> operations);
  // The operation's index: its place in the list, the last ("other") when not listed.
  size_t Index(std::string_view operation) const;
  void Observe(size_t op, std::chrono::nanoseconds d, bool failed);

  const std::vector<std::string_view> operations;
  std::vector<Histogram> latency;
  std::vector<Counter> errors;
};

enum class Refusal {
  tokenRequired,
  unauthorized,
  badHandshake,
  draining,
  tooManyConnections,
  count
};
enum class ClientType { subscribe, unsubscribe, message, unknown, count };
enum class ServerType { subscribed, message, join, leave, error, other, count };

struct Registry {
  Counter connectionsAccepted;
  std::array<Counter, static_cast<size_t>(Refusal::count)> connectionsRefused;
  std::array<Counter, static_cast<size_t>(ClientType::count)> clientMessages;
  Counter clientMessagesMalformed;
  std::array<Counter, static_cast<size_t>(ServerType::count)> serverMessages;
  Counter deliveries;
  Counter slowClientCloses;
  Counter deadPeerCloses;
  Counter pubsubReceived;
  Counter pubsubDropped;
  // Channel subscriptions Redis dropped (a lost connection, a failover, a moved slot) that were
  // made again: events published to such a channel before its new confirmation are not heard.
  Counter pubsubResubscribes;
  // Events (PUBLISH or SPUBLISH) that Redis did not take.
  Counter eventsPublishFailed;
  StoreOps redis{{"AUTH", "SELECT", "PING", "GET", "SET", "DEL", "EXISTS", "TTL", "EXPIRE", "INCR",
                  "HSET", "HDEL", "HVALS", "HKEYS", "HGETALL", "SCAN", "PUBLISH", "other"}};
  StoreOps postgres{{"select", "insert", "update", "delete", "other"}};

  void Refused(Refusal r) { connectionsRefused[static_cast<size_t>(r)].Inc(); }
  void ClientMessage(ClientType t) { clientMessages[static_cast<size_t>(t)].Inc(); }
  // A message written to a client, told by its encoded "type".
  void ServerMessageSent(std::string_view encoded);
  // A gRPC call that ended with `code` (a grpc::StatusCode).
  void GrpcCall(std::string_view method, int code);

  // gRPC calls by method and status code; not a hot path.
  static constexpr std::array<std::string_view, 5> grpcMethods{
      "/pusher.PusherService/BulkGetPresence", "/grpc.health.v1.Health/Check",
      "/grpc.health.v1.Health/Watch",
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "other"};
  std::array<std::array<std::atomic<uint64_t>, 17>, grpcMethods.size()> grpcCalls{};
};

Registry& Get();

// A value read at scrape time, from whoever owns it (the hub, the endpoint).
struct GaugeSource {
  std::string name;
  std::string help;
  std::vector<std::pair<std::string, std::string>> labels;
  std::function<double()> read;
};

// Everything in the Prometheus text format (version 0.0.4), with `pusher_build_info` for
// `version` and the gauges of `sources`.
std::string Scrape(std::string_view version, const std::vector<GaugeSource>& sources);

// The content type of that text.
inline constexpr std::string_view contentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
