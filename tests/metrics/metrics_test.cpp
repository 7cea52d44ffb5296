/*
 * Checks counters, histograms and operation lookup on fresh objects, then the shared registry
 * behind metrics::Get() and the text Scrape makes from it. Registry values last as long as the
 * process, so one test compares before and after, while the scrape test expects exact totals and
 * needs its series untouched by other tests.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The value is read after every join, so it must be exact: 40 threads add 1000 single steps and
// one step of 7, 40 × 1007 = 40280.
TEST(Counter, AddsUpEveryThreadsSlot) {
  metrics::Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 1000; ++i) c.Inc();
      c.Inc(7);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40u * 1007u);
}

TEST(Histogram, BucketsByUpperBound) {
  metrics::Histogram h;
  h.Observe(50us);   // first bucket
  h.Observe(100us);  // on the bound: still the first (le)
  h.Observe(101us);  // second
  h.Observe(2s);     // 2.5 s
  h.Observe(10s);    // past every bound
  // Counts are per bucket, not cumulative: the second holds 1, where a running total would give 3.
  // The last slot takes what exceeds every bound.
  auto counts = h.Counts();
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(counts[13], 1u);
  EXPECT_EQ(counts.back(), 1u);
  EXPECT_EQ(h.Count(), 5u);
  EXPECT_DOUBLE_EQ(h.SumSeconds(), 0.000050 + 0.0001 + 0.000101 + 2 + 10);
}

// The type must match up to its closing quote: "messages" and a "join" cut off before the quote
// both count as other.
TEST(Registry, ServerMessagesAreToldByTheirEncodedType) {
  struct Case {
    std::string encoded;
    metrics::ServerType type;
  };
  const Case cases[] = {
      {R"({"type":"subscribed","channel":"c","presence":[]})", metrics::ServerType::subscribed},
      {R"({"type":"message","channel":"c","payload":1})", metrics::ServerType::message},
      {R"({"type":"join","channel":"c","humanId":"h"})", metrics::ServerType::join},
      {R"({"type":"leave","channel":"c","humanId":"h"})", metrics::ServerType::leave},
      {R"({"type":"error","message":"m"})", metrics::ServerType::error},
      {R"({"type":"messages"})", metrics::ServerType::other},
      {R"({"type":"join)", metrics::ServerType::other},
      {"", metrics::ServerType::other},
  };
  auto& r = metrics::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto& counter = r.serverMessages[static_cast<size_t>(c.type)];
    // Earlier tests may have moved the shared counter, so only the difference is checked.
    uint64_t before = counter.Value();
    r.ServerMessageSent(c.encoded);
    EXPECT_EQ(counter.Value(), before + 1);
  }
}

// Lookup ignores case, and unknown or empty names fall back to the slot of "other", here index 2.
TEST(StoreOps, UnlistedOperationsAreOther) {
  metrics::StoreOps ops({"GET", "SET", "other"});
  EXPECT_EQ(ops.Index("GET"), 0u);
  EXPECT_EQ(ops.Index("set"), 1u);
  EXPECT_EQ(ops.Index("FLUSHALL"), 2u);
  EXPECT_EQ(ops.Index(""), 2u);
  EXPECT_EQ(ops.Index("other"), 2u);
}

TEST(Scrape, HoldsBuildInfoSourcesAndCounters) {
  auto& r = metrics::Get();
  r.connectionsAccepted.Inc(3);
  // 2 ms fits under the 0.0025 s bound and 20 ms does not, so that bucket shows 1 and +Inf shows
  // 2. The last argument marks a failure, giving one error.
  r.redis.Observe(r.redis.Index("HSET"), 2ms, false);
  r.redis.Observe(r.redis.Index("HSET"), 20ms, true);
  r.GrpcCall("/pusher.PusherService/BulkGetPresence", 4);
  // A method that is not known is reported as "other", so made-up names create no series of their
  // own.
  r.GrpcCall("/made.up/Method", 0);
  std::string text = metrics::Scrape(
      "v1.2-3-gabc", {{"pusher_hub_queue_depth", "h", {{"queue", "subscribe"}}, [] { return 4.0; }},
                      {"pusher_hub_queue_depth", "h", {{"queue", "remote"}}, [] { return 0.0; }}});
  for (const char* want : {
           "pusher_build_info{version=\"v1.2-3-gabc\"} 1\n",
           "# TYPE pusher_hub_queue_depth gauge\n",
           "pusher_hub_queue_depth{queue=\"subscribe\"} 4\n",
           "pusher_hub_queue_depth{queue=\"remote\"} 0\n",
           "pusher_store_command_duration_seconds_count{store=\"redis\",operation=\"HSET\"} 2\n",
           "pusher_store_command_duration_seconds_bucket{store=\"redis\",operation=\"HSET\",le=\"0."
           "0025\"} 1\n",
           "pusher_store_command_duration_seconds_bucket{store=\"redis\",operation=\"HSET\",le=\"+"
           "Inf\"} 2\n",
           "pusher_store_errors_total{store=\"redis\",operation=\"HSET\"} 1\n",
           "pusher_grpc_calls_total{method=\"/pusher.PusherService/"
           "BulkGetPresence\",code=\"DEADLINE_EXCEEDED\"} 1\n",
           "pusher_grpc_calls_total{method=\"other\",code=\"OK\"} 1\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // First and last position agree only if the TYPE line occurs once, though two sources share the
  // name.
  EXPECT_EQ(text.find("# TYPE pusher_hub_queue_depth gauge\n"),
            text.rfind("# TYPE pusher_hub_queue_depth gauge\n"));  // one family
  // Operations never used are left out.
  EXPECT_EQ(text.find("operation=\"SCAN\""), std::string::npos);
}

}  // namespace
