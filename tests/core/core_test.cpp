/*
 * Pins down the behaviour of the core helpers: error wrapping, cancellable contexts with the guard
 * and pool wake-up built on them, log formatting, process exit and quoting. Most tests call a
 * function and compare its exact text, while the context tests also check how often callbacks run
 * and in what order locks, threads and cancellation meet. The tests share one error object,
 * matched by identity, and the log sink is process-wide, so a test that replaces it must put it
 * back.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/core/cancel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/exit.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"

namespace {

using namespace std::chrono_literals;

const core::Error errShared("shared failure");

TEST(Error, WrapKeepsCauseAndText) {
  // Each Wrap puts its text and ": " in front, so the outermost context reads first while the
  // innermost error can still be matched.
  core::Error wrapped = core::Wrap(core::Wrap(errShared, "inner"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner: shared failure");
  EXPECT_TRUE(core::Is(wrapped, errShared));
  EXPECT_FALSE(core::Is(wrapped, core::Error("shared failure")));  // identity, not text
  core::Error copy = errShared;
  EXPECT_TRUE(core::Is(copy, errShared));
}

TEST(Context, CancelPropagatesToChildrenAndRunsHooks) {
  auto [parent, cancelParent] = core::WithCancel(core::Context::Background());
  auto [child, cancelChild] = core::WithCancel(parent);
  int hooks = 0;
  child.OnCancel([&] { ++hooks; });
  EXPECT_FALSE(child.Err());
  cancelParent();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(core::Is(*child.Err(), core::ErrCanceled));
  EXPECT_EQ(hooks, 1);
  cancelChild();  // second cancellation does nothing
  EXPECT_EQ(hooks, 1);
  child.OnCancel([&] { ++hooks; });  // registered after cancellation: runs at once
  EXPECT_EQ(hooks, 2);
}

TEST(Context, DeadlineIsEarliestOfParentAndChild) {
  auto [parent, cancelParent] = core::WithTimeout(core::Context::Background(), 50ms);
  auto [child, cancelChild] = core::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  // The child asks for an hour, but the parent's 50 ms ends sooner, so both report the same
  // instant.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // Neither cancel function has run yet, so only the deadline can end this wait; 10 s is slack for
  // a slow machine.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(core::Is(*child.Err(), core::ErrDeadlineExceeded));
  cancelChild();
  cancelParent();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(CancelGuard, InterruptsOnceUntilDisarmed) {
  // Counts through a pointer, so copies of the callable held by a guard still add to the test's
  // own counter.
  struct Count {
    int* n;
    void operator()() const { ++*n; }
  };
  int fired = 0;
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    core::CancelGuard<Count> guard(ctx, Count{&fired});
    EXPECT_FALSE(guard.Fired());
    cancel();
    EXPECT_TRUE(guard.Fired());
    // Disarm reports whether the guard had already fired: true here, false below where it is
    // disarmed before the cancellation.
    EXPECT_TRUE(guard.Disarm());
  }
  // Still one after the guard's scope has closed, so destroying a fired guard does not interrupt
  // again.
  EXPECT_EQ(fired, 1);
  // Disarmed first, a cancellation no longer reaches the resource.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::CancelGuard<Count> guard(ctx, Count{&fired});
  EXPECT_FALSE(guard.Disarm());
  cancel();
  EXPECT_FALSE(guard.Fired());
  EXPECT_EQ(fired, 1);
}

struct WaitedPool {
  std::mutex mu;
  std::condition_variable cv;
};

// A borrower waiting with no deadline is woken by its context's cancellation; arming with a
// context cancelled already neither deadlocks nor keeps the pool alive.
TEST(PoolWake, CancellationWakesAWaitingBorrower) {
  auto pool = std::make_shared<WaitedPool>();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Declared outside the block so that it is joined only after the pool's lock has been released
  // and the wake destroyed.
  std::thread canceller;
  {
    core::PoolWake wake;
    std::unique_lock lock(pool->mu);
    EXPECT_TRUE(wake.Arm(ctx, lock, pool));
    // A wake that is already armed answers false.
    EXPECT_FALSE(wake.Arm(ctx, lock, pool));
    // Taking the lock first means cancelling only once the borrower is waiting.
    canceller = std::thread([&pool, cancel = cancel] {
      { std::lock_guard l(pool->mu); }
      cancel();
    });
    // A spurious wake-up finds the context not done and waits again. Only a wake-up that never
    // comes lets the 10 s run out and leaves timeout here.
    auto woke = std::cv_status::no_timeout;
    while (!ctx.Done() && woke == std::cv_status::no_timeout) woke = pool->cv.wait_for(lock, 10s);
    EXPECT_EQ(woke, std::cv_status::no_timeout);
  }
  canceller.join();

  std::weak_ptr<WaitedPool> weak = pool;
  core::PoolWake late;
  std::unique_lock lock(pool->mu);
  EXPECT_TRUE(late.Arm(ctx, lock, pool));
  // Must come before the reset, which may destroy the pool: a mutex may not be destroyed while
  // locked, nor unlocked afterwards. The wake is still alive at the check, so an expired pointer
  // shows that it holds no share of the pool.
  lock.unlock();
  pool.reset();
  EXPECT_TRUE(weak.expired());
}

struct QuoteCase {
  std::string value;
  std::string rendered;
};

TEST(Log, ValueQuotingRule) {
  const QuoteCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"bad\xff", "\"bad\\xff\""},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"line\xe2\x80\xa8sep", "\"line\\u2028sep\""},
      {"dev:42/a.b@c", "dev:42/a.b@c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::log::FormatBody(core::log::Level::info, "m", {{"k", c.value}}),
              "INFO m k=" + c.rendered)
        << c.value;
  }
}

TEST(Log, LineLayoutLevelsAndErrors) {
  std::vector<std::string> lines;
  core::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  core::log::Debug("hidden");
  core::log::Info("server started", {{"port", "8080"}, {"count", 3}});
  core::log::Warn("slow", {{"error", core::Wrap(errShared, "ctx")}});
  core::log::Error("bad");
  // The sink refers to the local vector, so it has to go before the vector does.
  core::log::SetSink(nullptr);
  // Three lines from four calls: the debug one is dropped. Asserted, since the checks below index
  // into the vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO server started port=8080 count=3\n)")))
      << lines[0];
  EXPECT_NE(lines[1].find(" WARN slow error=\"ctx: shared failure\"\n"), std::string::npos);
  EXPECT_NE(lines[2].find(" ERROR bad\n"), std::string::npos);
}

// A fatal error closes what OnFatal names, then writes its text alone with status 2; a refusal
// writes one ERROR line and closes nothing, with status 1.
TEST(ExitDeathTest, FatalAndRefusal) {
  static auto closing = [] { core::log::WriteStderr("closed\n"); };
  EXPECT_EXIT(
      {
        core::OnFatal(closing);
        core::Fatal("bad \"value\"");
      },
      testing::ExitedWithCode(2), "^closed\nbad \"value\"\n$");
  // Each statement runs in a child process, so the closing registered above is not in effect here
  // and the text stands alone.
  EXPECT_EXIT(core::Fatal("plain"), testing::ExitedWithCode(2), "^plain\n$");
  // The pattern is anchored at both ends, so a "closed" line from the registered function would
  // fail it.
  EXPECT_EXIT(
      {
        core::OnFatal(closing);
        core::Refuse("cannot go on", {{"error", "down"}});
      },
      testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ ERROR cannot go on error=down\n$");
}

// Each length's first and last code point, back through the decoder.
TEST(Quote, AppendRuneRoundTripsAtEveryLengthsBounds) {
  const std::pair<uint32_t, size_t> cases[] = {{0x0, 1},     {0x7F, 1},    {0x80, 2},
                                               {0x7FF, 2},   {0x800, 3},   {0xFFFF, 3},
                                               {0x10000, 4}, {0x10FFFF, 4}};
  for (auto [r, length] : cases) {
    SCOPED_TRACE(r);
    // Starting with one byte shows that the rune is appended, not written over, and makes the
    // decoder start at offset 1; for 0x800 the string ends up 1 + 3 = 4 bytes long.
    std::string out = "x";
    core::AppendRune(out, r);
    ASSERT_EQ(out.size(), 1 + length);
    size_t size = 0;
    EXPECT_EQ(core::DecodeRune(out, 1, size), static_cast<int32_t>(r));
    EXPECT_EQ(size, length);
  }
}

TEST(Quote, BackslashEscapes) {
  EXPECT_EQ(core::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(core::Quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(core::Quote("\xef\xbb\xbf"), "\"\\ufeff\"");
  // These four bytes decode to U+E0001, which does not fit in four hex digits, so the eight-digit
  // form is used.
  EXPECT_EQ(core::Quote("\xf3\xa0\x80\x81"), "\"\\U000e0001\"");
}

}  // namespace

namespace {

// Every line of the JSON format is valid JSON whatever a value holds.
TEST(Log, JsonLinesEscapeEveryValue) {
  using core::log::Level;
  struct Case {
    std::string value;
    std::string encoded;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\u0001\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(core::log::FormatJSON("T", Level::warn, "m", {{"key", c.value}}),
              "{\"time\":\"T\",\"level\":\"WARN\",\"msg\":\"m\",\"key\":" + c.encoded + "}\n");
  }
  // The message is escaped like a value, fields keep the order given, and an integer is written as
  // a string.
  EXPECT_EQ(core::log::FormatJSON("T", Level::error, "m\"", {{"a", "1"}, {"b", int64_t{2}}}),
            "{\"time\":\"T\",\"level\":\"ERROR\",\"msg\":\"m\\\"\",\"a\":\"1\",\"b\":\"2\"}\n");
}

}  // namespace
