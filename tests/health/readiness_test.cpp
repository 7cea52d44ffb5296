#include "internal/health/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Probes that fail while told to; a probe that overruns the bound sees its context end.
struct Stores {
  std::atomic<bool> redisDown{false}, pgDown{false}, pgHangs{false};
  std::atomic<int> pgChecks{0};
  std::vector<health::Check> checks() {
    auto probe = [](std::atomic<bool>& down) {
      return [&down](const core::Context&) -> core::Status {
        if (down) return core::Fail("connection refused");
        return {};
      };
    };
    return {{"redis database 4", probe(redisDown)},
            {"postgresql", [this](const core::Context& ctx) -> core::Status {
               ++pgChecks;
               if (pgHangs) {
                 ctx.Wait();  // until the bound ends it
                 return core::Fail("timed out");
               }
               if (pgDown) return core::Fail("connection refused");
               return {};
             }}};
  }
};

TEST(Readiness, NamesWhatIsDownTellsEachChangeOnceAndDrainingIsForGood) {
  Stores stores;
  health::Readiness r(stores.checks(), 5ms, 50ms);
  std::mutex mu;
  std::vector<bool> told;
  r.OnChange([&](bool ready) {
    std::lock_guard lock(mu);
    told.push_back(ready);
  });
  r.Start();
  EXPECT_TRUE(r.Ready());
  EXPECT_EQ(r.NotReadyReason(), "");

  stores.redisDown = true;
  ASSERT_TRUE(Eventually([&] { return r.NotReadyReason() == "down: redis database 4"; }));
  stores.pgHangs = true;
  ASSERT_TRUE(
      Eventually([&] { return r.NotReadyReason() == "down: redis database 4, postgresql"; }));
  stores.redisDown = false;
  stores.pgHangs = false;
  ASSERT_TRUE(Eventually([&] { return r.Ready(); }));
  // The change is told after it is read; a drain that began in between would rightly swallow it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return told.size() == 2;
  }));

  r.StartDrain();
  EXPECT_EQ(r.NotReadyReason(), "draining");
  // Whatever the stores do now, it stays not ready, and nothing more is told.
  stores.pgDown = true;
  int seen = stores.pgChecks;
  ASSERT_TRUE(Eventually([&] { return stores.pgChecks > seen + 2; }));
  stores.pgDown = false;
  seen = stores.pgChecks;
  ASSERT_TRUE(Eventually([&] { return stores.pgChecks > seen + 2; }));
  EXPECT_EQ(r.NotReadyReason(), "draining");
  r.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(told, (std::vector<bool>{false, true, false}));
}

}  // namespace
