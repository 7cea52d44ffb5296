// The thread registry (names, the table, pools) and the owner check.
#include "internal/core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/core/owner.h"

namespace {

using namespace std::chrono_literals;

std::optional<core::ThreadRow> rowOf(const std::vector<core::ThreadRow>& rows,
                                     const std::string& name) {
  for (const auto& r : rows) {
    if (r.role.name == name) return r;
  }
  return std::nullopt;
}

// Runs on a thread of its own until released, telling the test its name first.
struct Parked {
  std::promise<std::string> name;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<void()> body() {
    return [this] {
      name.set_value(core::Threads::CurrentName());
      released.wait();
    };
  }
};

TEST(Threads, NamesCountsAndForgetsTheThreadsItStarts) {
  struct Case {
    std::string role;
    int index;
    std::string name;  // as the system knows it
  };
  const Case cases[] = {
      {"t-plain", -1, "t-plain"},
      {"t-pool", 3, "t-pool-3"},
      {"t-very-long-role-name", -1, "t-very-long-rol"},
      {"t-very-long-role-name", 12, "t-very-long--12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + std::to_string(c.index));
    Parked p;
    auto fut = p.name.get_future();
    std::thread t =
        core::Threads::Start({c.role, "the test", "nothing", "a check"}, p.body(), c.index);
    EXPECT_EQ(fut.get(), c.name);
    // Counted from the moment Start returns, under its role's whole name.
    const auto row = rowOf(core::Threads::Table(), c.role);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->count, 1u);
    EXPECT_FALSE(row->library);
    EXPECT_EQ(row->role.startedBy, "the test");
    p.release.set_value();
    t.join();
    EXPECT_FALSE(rowOf(core::Threads::Table(), c.role));
  }
}

TEST(Threads, ThreadsStartedElsewhereAreListedAsSeen) {
  Parked a, b;
  auto fa = a.name.get_future(), fb = b.name.get_future();
  auto named = [](Parked& p) {
    return [&p] {
      pthread_setname_np(pthread_self(), "t-foreign");
      p.body()();
    };
  };
  std::thread ta(named(a)), tb(named(b));
  fa.get();
  fb.get();
  const auto rows = core::Threads::Table();
  const auto row = rowOf(rows, "t-foreign");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->library);
  EXPECT_EQ(row->count, 2u);
  // The test's own main thread is the process's first: never a row.
  EXPECT_FALSE(rowOf(rows, core::Threads::CurrentName()));
  a.release.set_value();
  b.release.set_value();
  ta.join();
  tb.join();
}

TEST(Workers, RunPostedWorkOnTheirNamedThreadsAndJoinAfterIt) {
  core::Workers pool({"t-workers", "the test", "nothing", "posted work"}, 3);
  ASSERT_TRUE(rowOf(core::Threads::Table(), "t-workers"));
  EXPECT_EQ(rowOf(core::Threads::Table(), "t-workers")->count, 3u);
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    boost::asio::post(pool, [&] {
      std::this_thread::sleep_for(1ms);  // long enough that more than one thread takes part
      std::lock_guard lock(mu);
      names.insert(core::Threads::CurrentName());
      ++ran;
    });
  }
  pool.Join();
  EXPECT_EQ(ran.load(), 50);  // nothing posted before Join is dropped
  EXPECT_FALSE(rowOf(core::Threads::Table(), "t-workers"));
  for (const auto& n : names)
    EXPECT_TRUE(n == "t-workers-0" || n == "t-workers-1" || n == "t-workers-2") << n;
}

TEST(ThreadOwner, PassesOnItsOwnerAndEndsTheProcessElsewhere) {
  core::ThreadOwner owner;
  owner.Claim();
  PUSHER_OWNED(owner.Current());  // the owner itself: nothing happens
#ifdef NDEBUG
  GTEST_SKIP() << "owner checks are compiled out with NDEBUG";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fromAnother = [&] {
    std::thread t = core::Threads::Start({"t-intruder", "the test", "nothing", "a wrong hand-off"},
                                         [&] { PUSHER_OWNED(owner.Current()); });
    t.join();
  };
  EXPECT_DEATH(fromAnother(),
               "owner check failed: owner.Current\\(\\) at .*threads_test.cpp:[0-9]+ "
               "on thread t-intruder");
  // A new owner takes it over: the old one is refused from then on.
  std::thread t([&] { owner.Claim(); });
  t.join();
  EXPECT_FALSE(owner.Current());
#endif
}

}  // namespace
