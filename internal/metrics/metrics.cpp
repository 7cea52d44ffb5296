/*
 * Holds the recording side and the export side of the process-wide metrics. Recording calls turn a
 * name, code or duration into an array index and do one relaxed atomic add there. Scrape reads the
 * same atomics through the one registry that Get returns, builds metric families from them and
 * serializes these to text. Nothing stops the writers meanwhile, so values in one scrape may come
 * from slightly different moments. Enum values, name arrays and counter arrays are tied together
 * by position alone, so their orders must change together.
 */
#include "internal/metrics/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

namespace metrics {

namespace {

// Grows by one for each thread that first asks for its slot; ThreadShard takes it modulo
// shardCount.
std::atomic<size_t> nextShard{0};

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void addCounter(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  f.metric.push_back(std::move(m));
}

// Position is the enum's value. A new enumerator without a name here still compiles, because the
// array is sized by the enum, and its series would carry an empty label.
constexpr std::array<std::string_view, static_cast<size_t>(Refusal::count)> refusalNames{
    "token_required", "unauthorized", "bad_handshake", "draining", "too_many_connections"};
constexpr std::array<std::string_view, static_cast<size_t>(ClientType::count)> clientNames{
    "subscribe", "unsubscribe", "message", "unknown"};
// Used for parsing as well as for labels: ServerMessageSent compares these texts with the encoded
// type. The last entry is the fallback and is left out of that comparison.
constexpr std::array<std::string_view, static_cast<size_t>(ServerType::count)> serverNames{
    "subscribed", "message", "join", "leave", "error", "other"};

std::string str(std::string_view s) { return std::string(s); }

// Appends one store's operations to both families. An operation without observations or errors
// gets no series.
void storeFamilies(MetricFamily& latency, MetricFamily& errors, std::string_view store,
                   const StoreOps& ops) {
  for (size_t i = 0; i < ops.operations.size(); ++i) {
    const Histogram& h = ops.latency[i];
    // Only decides whether the operation is exported. The exported count is summed again from the
    // buckets below, since an observation may land between the two reads.
    uint64_t n = h.Count();
    if (n > 0) {
      ClientMetric m;
      m.label = {{"store", str(store)}, {"operation", str(ops.operations[i])}};
      auto counts = h.Counts();
      uint64_t cumulative = 0;
      for (size_t b = 0; b < Histogram::bounds.size(); ++b) {
        // Prometheus buckets are cumulative while the stored ones are not: stored counts 2, 0, 3
        // are exported as 2, 2, 5.
        cumulative += counts[b];
        m.histogram.bucket.push_back({cumulative, Histogram::bounds[b]});
      }
      cumulative += counts.back();
      m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
      // Taken from the same copy of the buckets, so the count equals the +Inf bucket even while
      // other threads observe.
      m.histogram.sample_count = cumulative;
      m.histogram.sample_sum = h.SumSeconds();
      latency.metric.push_back(std::move(m));
    }
    // Once an operation has run, its error series is exported even at 0, so that a first failure
    // shows as a rise from 0.
    if (uint64_t e = ops.errors[i].Value(); e > 0 || n > 0) {
      addCounter(errors, static_cast<double>(e),
                 {{"store", str(store)}, {"operation", str(ops.operations[i])}});
    }
  }
}

// Indexed by the numeric gRPC status code, 0 to 16. The length must match the inner array of
// Registry::grpcCalls, which grpcCallFamily walks with this size.
constexpr std::array<std::string_view, 17> codeNames{
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

MetricFamily buildInfo(std::string_view version) {
  auto info = family("pusher_build_info", "The version of this build.", MetricType::Gauge);
  ClientMetric im;
  im.label = {{"version", str(version)}};
  im.gauge.value = 1;
  info.metric.push_back(std::move(im));
  return info;
}

// Gauges read from their owners, grouped by name in the order first given.
void addGauges(std::vector<MetricFamily>& out, const std::vector<GaugeSource>& sources) {
  // Maps a name to an index into `out`, not to a pointer, because push_back may move the families.
  std::map<std::string, size_t> gaugeAt;
  for (const auto& s : sources) {
    // The size before the push is the index the new family will get. Later sources of the same
    // name join that family, and their help text is ignored.
    auto [it, added] = gaugeAt.emplace(s.name, out.size());
    if (added) out.push_back(family(s.name, s.help, MetricType::Gauge));
    ClientMetric m;
    for (const auto& [k, v] : s.labels) m.label.push_back({k, v});
    // Runs the owner's callback on the scraping thread. An empty function would throw out of the
    // scrape.
    m.gauge.value = s.read();
    out[it->second].metric.push_back(std::move(m));
  }
}

// A counter family of one value.
MetricFamily single(std::string name, std::string help, const Counter& c) {
  auto f = family(std::move(name), std::move(help), MetricType::Counter);
  addCounter(f, static_cast<double>(c.Value()));
  return f;
}

// A counter family with one value for each of `names`, labelled `label`.
template <size_t N>
MetricFamily byName(std::string name, std::string help, const std::string& label,
                    const std::array<std::string_view, N>& names,
                    const std::array<Counter, N>& counters) {
  auto f = family(std::move(name), std::move(help), MetricType::Counter);
  for (size_t i = 0; i < N; ++i) {
    // Zeros are exported too, so each name has a series from the first scrape.
    addCounter(f, static_cast<double>(counters[i].Value()), {{label, str(names[i])}});
  }
  return f;
}

// gRPC calls by method and code, those that happened only.
MetricFamily grpcCallFamily(const Registry& r) {
  auto f = family("pusher_grpc_calls_total", "gRPC calls ended, by method and status.",
                  MetricType::Counter);
  for (size_t m = 0; m < Registry::grpcMethods.size(); ++m) {
    for (size_t c = 0; c < codeNames.size(); ++c) {
      uint64_t n = r.grpcCalls[m][c].load(std::memory_order_relaxed);
      if (n == 0) continue;
      addCounter(f, static_cast<double>(n),
                 {{"method", str(Registry::grpcMethods[m])}, {"code", str(codeNames[c])}});
    }
  }
  return f;
}

}  // namespace

size_t ThreadShard() {
  // Set once per thread, then reused. The 65th thread shares slot 0 with the first; the count
  // stays right because the add is atomic, and only the cache line is contended.
  thread_local const size_t shard = nextShard.fetch_add(1) % shardCount;
  return shard;
}

uint64_t Counter::Value() const {
  uint64_t sum = 0;
  for (const auto& c : cells) sum += c.v.load(std::memory_order_relaxed);
  return sum;
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  // Finds the first bound not below the value, so one equal to a bound belongs to that bucket, as
  // Prometheus's `le` demands. 3 ms gives index 5 (bound 0.005); anything over 5 s gives 15, the
  // extra last slot.
  size_t b =
      static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), secs) - bounds.begin());
  counts[b].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, since the cast to unsigned would otherwise turn it into a huge
  // sum.
  sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())),
                     std::memory_order_relaxed);
}

std::array<uint64_t, Histogram::bounds.size() + 1> Histogram::Counts() const {
  std::array<uint64_t, bounds.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts[i].load(std::memory_order_relaxed);
  return out;
}

uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (const auto& c : counts) n += c.load(std::memory_order_relaxed);
  return n;
}

double Histogram::SumSeconds() const {
  return static_cast<double>(sumNanos.load(std::memory_order_relaxed)) / 1e9;
}

// The sizes come from the member, as the parameter of the same name has been moved from. This
// relies on `operations` being declared before the two vectors.
StoreOps::StoreOps(std::vector<std::string_view> operations)
    : operations(std::move(operations)),
      latency(this->operations.size()),
      errors(this->operations.size()) {}

size_t StoreOps::Index(std::string_view operation) const {
  for (size_t i = 0; i + 1 < operations.size(); ++i) {
    // Sizes are compared first because std::equal reads as many characters of the listed name as
    // the argument has. Case is ignored, so "get" finds "GET".
    if (operations[i].size() == operation.size() &&
        std::equal(operation.begin(), operation.end(), operations[i].begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return i;
    }
  }
  // The list must not be empty, or this wraps around.
  return operations.size() - 1;
}

// `op` is not checked and must come from Index of the same object. Failed commands count in the
// latency too.
void StoreOps::Observe(size_t op, std::chrono::nanoseconds d, bool failed) {
  latency[op].Observe(d);
  if (failed) errors[op].Inc();
}

void Registry::ServerMessageSent(std::string_view encoded) {
  // Recognizes the type without parsing JSON, so it must be the first key, with no spaces around
  // it; anything else counts as other.
  constexpr std::string_view head = "{\"type\":\"";
  ServerType t = ServerType::other;
  if (encoded.starts_with(head)) {
    std::string_view rest = encoded.substr(head.size());
    for (size_t i = 0; i + 1 < serverNames.size(); ++i) {
      // The closing quote must follow the name, so "joined" is not taken for "join". The size test
      // keeps that index inside the text.
      if (rest.size() > serverNames[i].size() && rest.starts_with(serverNames[i]) &&
          rest[serverNames[i].size()] == '"') {
        t = static_cast<ServerType>(i);
        break;
      }
    }
  }
  serverMessages[static_cast<size_t>(t)].Inc();
}

void Registry::GrpcCall(std::string_view method, int code) {
  // Starts at the last entry, which takes every method not listed.
  size_t m = grpcMethods.size() - 1;
  for (size_t i = 0; i + 1 < grpcMethods.size(); ++i) {
    if (grpcMethods[i] == method) m = i;
  }
  // Keeps the index inside the array for codes outside 0 to 16.
  if (code < 0 || code >= static_cast<int>(grpcCalls[m].size())) code = 2;  // UNKNOWN
  grpcCalls[m][static_cast<size_t>(code)].fetch_add(1, std::memory_order_relaxed);
}

Registry& Get() {
  // Built on the first call; the language makes that initialization safe when threads race to it.
  static Registry registry;
  return registry;
}

std::string Scrape(std::string_view version, const std::vector<GaugeSource>& sources) {
  const Registry& r = Get();
  std::vector<MetricFamily> out;
  out.push_back(buildInfo(version));
  addGauges(out, sources);
  out.push_back(single("pusher_connections_accepted_total", "WebSocket connections accepted.",
                       r.connectionsAccepted));
  out.push_back(byName("pusher_connections_refused_total", "WebSocket upgrades refused, by reason.",
                       "reason", refusalNames, r.connectionsRefused));
  out.push_back(byName("pusher_client_messages_total", "Client messages decoded, by type.", "type",
                       clientNames, r.clientMessages));
  out.push_back(single("pusher_client_messages_malformed_total",
                       "Client messages that were not a valid message.",
                       r.clientMessagesMalformed));
  out.push_back(byName("pusher_server_messages_sent_total", "Messages written to clients, by type.",
                       "type", serverNames, r.serverMessages));
  out.push_back(
      single("pusher_deliveries_total", "Messages queued for a client connection.", r.deliveries));
  out.push_back(single("pusher_slow_client_closes_total",
                       "Connections closed because their outbound queue was full.",
                       r.slowClientCloses));
  out.push_back(single("pusher_dead_peer_closes_total",
                       "Connections dropped because the peer stopped answering.",
                       r.deadPeerCloses));
  out.push_back(single("pusher_pubsub_events_received_total",
                       "Pub/sub messages received from Redis.", r.pubsubReceived));
  out.push_back(single("pusher_pubsub_events_dropped_total",
                       "Pub/sub messages dropped because the delivery queue stayed full.",
                       r.pubsubDropped));
  out.push_back(single("pusher_pubsub_resubscribes_total",
                       "Channel subscriptions lost with their Redis connection or node and made "
                       "again.",
                       r.pubsubResubscribes));
  out.push_back(single("pusher_events_publish_failed_total", "Events that could not be published.",
                       r.eventsPublishFailed));

  auto latency = family("pusher_store_command_duration_seconds",
                        "Store commands, by store and operation.", MetricType::Histogram);
  auto errors =
      family("pusher_store_errors_total", "Store commands that failed.", MetricType::Counter);
  // Both stores fill the same two families, told apart by the store label, so that each family is
  // written once. They may be moved into `out` only after both calls.
  storeFamilies(latency, errors, "redis", r.redis);
  storeFamilies(latency, errors, "postgresql", r.postgres);
  out.push_back(std::move(latency));
  out.push_back(std::move(errors));

  out.push_back(grpcCallFamily(r));
  return prometheus::TextSerializer().Serialize(out);
}

}  // namespace metrics
