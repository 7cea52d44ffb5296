// How fast the Redis pipeline moves chained operations of the presence shape: on each of C
// chains, operations of three dependent steps (HVALS; HSET; HVALS) and of two (HDEL with
// HVALS; DEL), the next queued while the one before runs, and free-standing PUBLISHes beside
// them. Prints operations finished per second and their latency from Submit to finish.
//   pipeline_bench --redis host:port [--chains 8] [--ms 3000] [--publishes 0]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/redis/client.h"
#include "internal/redis/pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
using redis::Pipeline;

struct Tally {
  std::mutex mu;
  std::vector<double> micros;
  std::atomic<int64_t> done{0};
};

class presenceOp : public Pipeline::Op {
 public:
  presenceOp(std::string key, std::string field, bool join, Tally& t)
      : key(std::move(key)), field(std::move(field)), join(join), t(t), start(Clock::now()) {}
  std::optional<Pipeline::Step> Next(std::vector<core::Result<redis::Reply>>) override {
    ++calls;
    if (join) {
      switch (calls) {
        case 1:
          return Pipeline::Step{{{"HVALS", key}}, false};
        case 2:
          return Pipeline::Step{{{"HSET", key, field, "h"}}, false};
        case 3:
          return Pipeline::Step{{{"HVALS", key}}, true};
      }
    } else {
      switch (calls) {
        case 1:
          return Pipeline::Step{{{"HDEL", key, field}, {"HVALS", key}}, false};
        case 2:
          return Pipeline::Step{{{"DEL", key}}, true};
      }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    {
      std::lock_guard lock(t.mu);
      t.micros.push_back(us);
    }
    t.done.fetch_add(1);
    return std::nullopt;
  }

 private:
  const std::string key, field;
  const bool join;
  Tally& t;
  const Clock::time_point start;
  int calls = 0;
};

class publishOp : public Pipeline::Op {
 public:
  publishOp() = default;
  std::optional<Pipeline::Step> Next(std::vector<core::Result<redis::Reply>> r) override {
    if (r.empty()) return Pipeline::Step{{{"PUBLISH", "bench:pipeline", "x"}}, true};
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  int chains = 8, ms = 3000, publishes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--redis") == 0) addr = argv[i + 1];
    if (std::strcmp(argv[i], "--chains") == 0) chains = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ms") == 0) ms = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--publishes") == 0) publishes = std::atoi(argv[i + 1]);
  }
  if (addr.empty() || chains <= 0 || ms <= 0) {
    std::fprintf(stderr, "usage: pipeline_bench --redis host:port [--chains 8] [--ms 3000]\n");
    return 2;
  }
  redis::Options opts;
  opts.addr = addr;
  opts.db = 6;
  auto client = std::make_shared<redis::Client>(opts);
  Tally tally;
  int64_t submitted = 0;
  // Two operations queued per chain at most beyond the running one: the chain never idles and
  // the backlog stays small, as under a steady churn.
  constexpr int64_t window = 3;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  {
    Pipeline pipe(client);
    int64_t n = 0;
    while (Clock::now() < until) {
      if (submitted - tally.done.load() >= window * chains) {
        std::this_thread::yield();
        continue;
      }
      const int c = static_cast<int>(n % chains);
      const std::string key = "bench:ch:" + std::to_string(c);
      pipe.Submit(key, std::make_unique<presenceOp>(key, "f" + std::to_string(n / chains % 4),
                                                    n / chains % 2 == 0, tally));
      ++submitted;
      for (int p = 0; p < publishes; ++p) pipe.Submit("", std::make_unique<publishOp>());
      ++n;
    }
    while (tally.done.load() < submitted) std::this_thread::yield();
  }
  const double secs = ms / 1000.0;
  std::vector<double> us;
  {
    std::lock_guard lock(tally.mu);
    us = tally.micros;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[static_cast<size_t>(q * (us.size() - 1))]; };
  std::printf("chains %d: %.0f ops/s, latency p50 %.0f us, p99 %.0f us\n", chains,
              static_cast<double>(us.size()) / secs, at(0.5), at(0.99));
  return 0;
}
