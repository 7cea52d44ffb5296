#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/core/log.h"
#include "internal/metrics/metrics.h"
#include "internal/redis/client.h"
#include "internal/redis/connect.h"
#include "internal/redis/inbox.h"
#include "internal/redis/pipeline.h"
#include "internal/redis/subscription.h"
#include "tests/support/log_capture.h"
#include "tests/support/stores.h"

namespace {

using namespace std::chrono_literals;
using core::Context;
using redis::Client;
using testsupport::Eventually;

// The "err:" prefix keeps a failed call from matching an expected number in a table of strings,
// and puts the error text into the failure message.
std::string str(const core::Result<int64_t>& r) {
  return r ? std::to_string(*r) : "err:" + r.error().Text();
}

// A failure becomes an empty value, so a caller can notice it only by expecting something
// non-empty. Taking the result by value allows the contents to be moved out.
template <class T>
T orEmpty(core::Result<T> r) {
  return r ? std::move(*r) : T{};
}

// INFO field of the server, as a number.
int64_t info(const testsupport::RedisServer& srv, const std::string& section,
             const std::string& field) {
  // The reply is lines of "field:value", so the number starts one character past the name. stoll
  // stops at the line end that follows the digits. A missing field gives -1.
  auto reply = srv.Command(0, {"INFO", section});
  auto pos = reply.str.find(field + ":");
  if (pos == std::string::npos) return -1;
  return std::stoll(reply.str.substr(pos + field.size() + 1));
}

// Collects the default logger's lines for the life of the object.
using testsupport::LogCapture;

// The server is static because starting one per test would be slow, so isolation rests on SetUp:
// it flushes the data and replaces the client, and with it the connections an earlier test may
// have left broken.
class RedisTest : public ::testing::Test {
 protected:
  // Runs once for each suite, so also for ConnectAndTest, which inherits it. The two suites share
  // the static pointer, and the teardown of one frees it before the other sets it again.
  static void SetUpTestSuite() { server = new testsupport::RedisServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // Flushing covers the other databases too. ConnectAndTest depends on that when it expects
    // databases 4 and 5 to be empty.
    server->FlushAll();
    client = server->Client(3);
  }

  static testsupport::RedisServer* server;
  std::shared_ptr<Client> client;
  Context bg = Context::Background();
};
testsupport::RedisServer* RedisTest::server = nullptr;

// Get must report a missing key as ErrNil and nothing else as ErrNil, because callers branch on
// it. The text is compared as well, so changing the wording breaks this test.
TEST_F(RedisTest, NilIsToldApartFromErrors) {
  auto missing = client->Get(bg, "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), redis::ErrNil));
  EXPECT_EQ(missing.error().Text(), "redis: nil");

  // Reading a hash with GET is a simple way to get a genuine error reply. rfind with position 0 is
  // a prefix test: it gives 0 only if the text starts with WRONGTYPE.
  ASSERT_TRUE(client->HSet(bg, "h", "f", "v"));
  auto wrongType = client->Get(bg, "h");
  ASSERT_FALSE(wrongType);
  EXPECT_FALSE(Is(wrongType.error(), redis::ErrNil));
  EXPECT_EQ(wrongType.error().Text().rfind("WRONGTYPE", 0), 0u) << wrongType.error().Text();
  // A server error leaves the connection usable.
  EXPECT_TRUE(client->Set(bg, "k", "v"));

  // Hash reads of a missing key are empty lists, not failures.
  auto vals = client->HVals(bg, "nohash");
  auto keys = client->HKeys(bg, "nohash");
  auto all = client->HGetAll(bg, "nohash");
  ASSERT_TRUE(vals && keys && all);
  EXPECT_TRUE(vals->empty() && keys->empty() && all->empty());
}

TEST_F(RedisTest, TypedCommands) {
  // The length is passed explicitly because the embedded NUL would otherwise end the string after
  // "a". Ten counts the nine written characters and the terminator, so the value also ends in a
  // NUL. The line breaks and "$3" look like protocol framing and would derail a parser that
  // ignored the announced length.
  const std::string binary("a\0b\r\n$3\r\n", 10);
  // Each step turns its outcome into text, so that commands with different result types fit in one
  // table. The name is printed when a step fails.
  struct Step {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  // Order matters, as the steps build on each other's data. Field a is created (1), overwritten
  // (0) and joined by b, so HGETALL sees a=2 and b=3; HDEL then removes a and HVALS is left with
  // 3. The fallbacks in value_or are picked to differ from the wanted outcome, such as true for
  // EXPIRE on a missing key, so an error cannot pass as the expected answer.
  std::vector<Step> steps = {
      {"SET", [&] { return client->Set(bg, "k", "v") ? "ok" : "fail"; }, "ok"},
      {"GET", [&] { return client->Get(bg, "k").value_or("fail"); }, "v"},
      {"SET binary", [&] { return client->Set(bg, "bin", binary) ? "ok" : "fail"; }, "ok"},
      {"GET binary", [&] { return client->Get(bg, "bin").value_or("fail"); }, binary},
      {"EXISTS", [&] { return str(client->Exists(bg, "k")); }, "1"},
      {"TTL no expiry", [&] { return str(client->Ttl(bg, "k")); }, "-1"},
      {"TTL missing", [&] { return str(client->Ttl(bg, "nokey")); }, "-2"},
      {"EXPIRE", [&] { return client->Expire(bg, "k", 100s).value_or(false) ? "1" : "0"; }, "1"},
      {"TTL after EXPIRE", [&] { return client->Ttl(bg, "k").value_or(-9) > 90 ? "ok" : "no"; },
       "ok"},
      {"EXPIRE missing",
       [&] { return client->Expire(bg, "nokey", 100s).value_or(true) ? "1" : "0"; }, "0"},
      {"SET EX", [&] { return client->Set(bg, "e", "v", 50s) ? "ok" : "fail"; }, "ok"},
      {"TTL of SET EX",
       [&] {
         auto t = client->Ttl(bg, "e").value_or(-9);
         // A range, since the remaining time may already have dropped below 50 when it is read.
         // Outside it, the actual number is returned so that the failure shows it.
         return t > 40 && t <= 50 ? "ok" : std::to_string(t);
       },
       "ok"},
      {"DEL", [&] { return str(client->Del(bg, "k")); }, "1"},
      {"DEL again", [&] { return str(client->Del(bg, "k")); }, "0"},
      {"INCR", [&] { return str(client->Incr(bg, "n")); }, "1"},
      {"INCR again", [&] { return str(client->Incr(bg, "n")); }, "2"},
      {"HSET new", [&] { return str(client->HSet(bg, "h", "a", "1")); }, "1"},
      {"HSET same field", [&] { return str(client->HSet(bg, "h", "a", "2")); }, "0"},
      {"HSET other", [&] { return str(client->HSet(bg, "h", "b", "3")); }, "1"},
      {"HGETALL",
       [&] {
         std::string out;
         for (auto& [f, v] : orEmpty(client->HGetAll(bg, "h"))) out += f + "=" + v + ";";
         return out;
       },
       "a=2;b=3;"},
      {"HKEYS", [&] { return std::to_string(orEmpty(client->HKeys(bg, "h")).size()); }, "2"},
      {"HDEL", [&] { return str(client->HDel(bg, "h", "a")); }, "1"},
      {"HVALS",
       [&] {
         auto v = orEmpty(client->HVals(bg, "h"));
         return v.size() == 1 ? v[0] : "size " + std::to_string(v.size());
       },
       "3"},
      {"PUBLISH nobody", [&] { return str(client->Publish(bg, "chan", "x")); }, "0"},
      {"Do PING", [&] { return client->Do(bg, {"PING"}).value_or(redis::Reply{}).str; }, "PONG"},
      {"Do unknown",
       [&] {
         auto r = client->Do(bg, {"NOSUCHCMD"});
         // The 19 characters are the length of "ERR unknown command"; the rest of the message
         // repeats the command and is cut off.
         return r ? "ok" : r.error().Text().substr(0, 19);
       },
       "ERR unknown command"},
      {"INCR on text", [&] { return str(client->Incr(bg, "bin")).substr(0, 8); }, "err:ERR "},
  };
  for (auto& s : steps) EXPECT_EQ(s.run(), s.want) << s.what;
  // Database 3, not the default one.
  EXPECT_EQ(server->Command(3, {"EXISTS", "n"}).integer, 1);
  // The counter created by the INCR steps must be absent here. Without this check, a client that
  // skipped selecting its database would still pass the table above.
  EXPECT_EQ(server->Command(0, {"EXISTS", "n"}).integer, 0);
}

TEST_F(RedisTest, RepliesKeepTheirShape) {
  // An error inside an array fails the command with that error; the rest of the batch and
  // the connection are unaffected.
  auto tx = client->Batch(bg, {{"MULTI"}, {"SET", "n", "x"}, {"INCR", "n"}, {"EXEC"}, {"PING"}});
  ASSERT_EQ(tx.size(), 5u);
  ASSERT_TRUE(tx[1] && tx[2]);
  EXPECT_EQ(tx[2]->str, "QUEUED");
  ASSERT_FALSE(tx[3]);
  EXPECT_EQ(tx[3].error().Text().rfind("ERR value is not an integer", 0), 0u)
      << tx[3].error().Text();
  ASSERT_TRUE(tx[4]);
  EXPECT_EQ(tx[4]->type, redis::Reply::Type::status);
  EXPECT_EQ(tx[4]->str, "PONG");

  // A null array, an empty one, and nested arrays with integers and nulls.
  auto timedOut = client->Do(bg, {"BLPOP", "nolist", "0.01"});
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->type, redis::Reply::Type::nil);
  auto none = client->Do(bg, {"HVALS", "nohash"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->type, redis::Reply::Type::array);
  EXPECT_TRUE(none->elements.empty());
  auto nested = client->Batch(bg, {{"MULTI"}, {"INCR", "c"}, {"GET", "nokey"}, {"EXEC"}});
  ASSERT_TRUE(nested[3]) << nested[3].error().Text();
  ASSERT_EQ(nested[3]->elements.size(), 2u);
  EXPECT_EQ(nested[3]->elements[0].type, redis::Reply::Type::integer);
  EXPECT_EQ(nested[3]->elements[0].integer, 1);
  EXPECT_EQ(nested[3]->elements[1].type, redis::Reply::Type::nil);

  // A reply far larger than one read, with values past the short-string size.
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> fill;
  for (int i = 0; i < 20000; ++i) {
    fields.push_back("field-" + std::to_string(i));
    fill.push_back({"HSET", "big", fields.back(), "a value longer than sixteen bytes"});
  }
  for (auto& r : client->Batch(bg, fill)) ASSERT_TRUE(r) << r.error().Text();
  auto keys = client->HKeys(bg, "big");
  ASSERT_TRUE(keys);
  std::sort(keys->begin(), keys->end());
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(*keys, fields);
  auto vals = client->HVals(bg, "big");
  ASSERT_TRUE(vals);
  ASSERT_EQ(vals->size(), 20000u);
  EXPECT_EQ(vals->front(), "a value longer than sixteen bytes");
}

TEST_F(RedisTest, ScanCoversMoreKeysThanOneBatch) {
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(client->Set(bg, "scan:" + std::to_string(i), "x"));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client->Set(bg, "other:" + std::to_string(i), "x"));
  // SCAN may return a key more than once, so distinct keys are collected in a set and a repeat
  // does not disturb the count.
  std::set<std::string> seen;
  uint64_t cursor = 0;
  int batches = 0;
  do {
    auto r = client->Scan(bg, cursor, "scan:*", 20);
    ASSERT_TRUE(r) << r.error().Text();
    for (auto& k : r->second) {
      EXPECT_EQ(k.rfind("scan:", 0), 0u) << k;
      seen.insert(k);
    }
    // The cursor must be passed back exactly as received, and only 0 means the scan is complete. A
    // batch may be empty before that, so emptiness cannot end the loop. The limit of 1000 stops a
    // cursor that never returns to 0.
    cursor = r->first;
    ASSERT_LT(++batches, 1000);
  } while (cursor != 0);
  EXPECT_EQ(seen.size(), 250u);
  EXPECT_GT(batches, 1);
}

// Operations of a pipeline chain come out as if run one after another, however their steps
// share round trips: each operation pushes "<op>a", then in its last step "<op>b" and "<op>c"
// onto its chain's list, and checks that its first push found exactly the entries of the
// operations before it. Some operations end after their first step, some send nothing at all,
// and a free-standing one is mixed in; every operation finishes.
TEST_F(RedisTest, PipelineChainsRunTheirOperationsInOrder) {
  // Shared between this test and the threads that run the operations, so both fields are changed
  // under the mutex. Faults are gathered here and checked at the end.
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::string> faults;
  } tally;
  // kind 0: two steps; 1: ends after its first; 2: sends nothing.
  class op : public redis::Pipeline::Op {
   public:
    op(std::string list, std::string name, int kind, int64_t before, Tally& t)
        : list(std::move(list)), name(std::move(name)), kind(kind), before(before), t(t) {}
    // Called once to start, without replies, and then again with the replies to the step it
    // returned last. Returning nullopt ends the operation. The flag in a step is true for the one
    // announced as last, and its replies still come back here.
    std::optional<redis::Pipeline::Step> Next(std::vector<core::Result<redis::Reply>> r) override {
      if (kind == 2) return done();
      switch (calls++) {
        case 0:
          return redis::Pipeline::Step{{{"RPUSH", list, name + "a"}}, false};
        case 1: {
          auto len = redis::IntegerReply(std::move(r.at(0)), "RPUSH");
          // RPUSH answers with the new length of the list. With 3 earlier entries the first push
          // must give 4; a larger number means a later operation got in ahead, a smaller one that
          // an earlier operation had not finished.
          if (!len || *len != before + 1) fault("first push found " + str(len));
          // This step was sent without the last flag, so the chain learns only now that the
          // operation is over and the next one may push.
          if (kind == 1) return done();
          return redis::Pipeline::Step{{{"RPUSH", list, name + "b"}, {"RPUSH", list, name + "c"}},
                                       true};
        }
        default:
          if (r.size() != 2) fault("replies to the last step: " + std::to_string(r.size()));
          return done();
      }
    }

   private:
    std::nullopt_t done() {
      std::lock_guard lock(t.mu);
      ++t.finished;
      t.cv.notify_all();
      return std::nullopt;
    }
    void fault(const std::string& what) {
      std::lock_guard lock(t.mu);
      t.faults.push_back(name + ": " + what);
    }
    const std::string list, name;
    const int kind;
    const int64_t before;
    Tally& t;
    int calls = 0;
  };

  const std::vector<std::string> chains = {"x", "y", "z"};
  std::map<std::string, std::vector<std::string>> want;
  int submitted = 0;
  {
    redis::Pipeline pipe(client);
    for (int i = 0; i < 60; ++i) {
      const std::string& chain = chains[static_cast<size_t>(i * 7 % 3)];
      // The first condition wins where both hold, as for 48, which gets kind 1. Number 3 is kind
      // 1, number 4 is kind 2, and 0, 1 and 2 are kind 0.
      const int kind = i % 5 == 3 ? 1 : i % 11 == 4 ? 2 : 0;
      const std::string name = "op" + std::to_string(i);
      auto& log = want["list:" + chain];
      // Taken before this operation's own entries are added. On chain x, op0 starts at 0 and adds
      // three, op3 starts at 3 and adds one, and op6 starts at 4. An operation that sends nothing
      // leaves the count as it was.
      const auto before = static_cast<int64_t>(log.size());
      if (kind != 2) log.push_back(name + "a");
      if (kind == 0) {
        log.push_back(name + "b");
        log.push_back(name + "c");
      }
      pipe.Submit(chain, std::make_unique<op>("list:" + chain, name, kind, before, tally));
      ++submitted;
      if (i % 13 == 0) {
        // Each free-standing operation has a list of its own, because nothing orders it against
        // the others and its expected start of 0 would not hold on a shared list. There are five,
        // for 0, 13, 26, 39 and 52, which makes 65 operations in total.
        pipe.Submit("", std::make_unique<op>("list:free" + std::to_string(i), "free", 0, 0, tally));
        ++submitted;
      }
    }
    // Declared after the pipeline, so it is released before the pipeline is destroyed, even when
    // the assertion returns early. An operation that still needs the mutex is then not blocked by
    // this thread.
    std::unique_lock lock(tally.mu);
    ASSERT_TRUE(tally.cv.wait_for(lock, 10s, [&] { return tally.finished == submitted; }))
        << tally.finished << " of " << submitted << " finished";
  }
  EXPECT_TRUE(tally.faults.empty()) << ::testing::PrintToString(tally.faults);
  for (const auto& [list, entries] : want) {
    auto got = server->Command(3, {"LRANGE", list, "0", "-1"});
    std::vector<std::string> values;
    for (auto& e : got.elements) values.push_back(e.str);
    EXPECT_EQ(values, entries) << list;
  }
}

// A batch answers each command in order with its own result: a server error reply fails
// only its command, and the client goes on serving. A deadline that passes while the
// server stalls fails the whole batch with its cause, and a fresh connection serves next.
TEST_F(RedisTest, BatchKeepsEachCommandsResult) {
  ASSERT_TRUE(client->HSet(bg, "h1", "f", "a"));
  ASSERT_TRUE(client->Set(bg, "s", "not a hash"));
  EXPECT_TRUE(client->Batch(bg, {}).empty());

  std::vector<std::string> keys = {"h1", "s", "missing"};
  for (int i = 0; i < 1000; ++i) keys.push_back("h1");
  auto got = client->HValsAll(bg, keys);
  ASSERT_EQ(got.size(), keys.size());
  ASSERT_TRUE(got[0]) << got[0].error().Text();
  EXPECT_EQ(*got[0], std::vector<std::string>{"a"});
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().Text().rfind("WRONGTYPE", 0), 0u) << got[1].error().Text();
  ASSERT_TRUE(got[2]);
  EXPECT_TRUE(got[2]->empty());
  for (size_t i = 3; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]) << i;
    EXPECT_EQ(*got[i], std::vector<std::string>{"a"}) << i;
  }
  EXPECT_TRUE(client->Set(bg, "after", "x"));

  server->Command(0, {"CLIENT", "PAUSE", "2000", "ALL"});
  auto [ctx, cancel] = core::WithTimeout(bg, 200ms);
  auto stalled = client->HValsAll(ctx, {"h1", "h1"});
  cancel();
  for (auto& r : stalled) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Text();
  }
  auto again = client->HValsAll(bg, {"h1"});
  ASSERT_TRUE(again[0]) << again[0].error().Text();
  EXPECT_EQ(*again[0], std::vector<std::string>{"a"});
}

// The pipeline's own connection meets the faults a pooled one does: a stalled server fails
// what is owed with a time-out, a connection the server closed while idle is replaced without
// failing the next command, and while the server is down each operation fails with the dial's
// cause; in every case the next operation is served.
TEST_F(RedisTest, PipelineOutlivesAStallAClosedConnectionAndAnOutage) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<redis::Reply>> reply;
  };
  class oneCommand : public redis::Pipeline::Op {
   public:
    oneCommand(std::vector<std::string> cmd, Outcome& out) : cmd(std::move(cmd)), out(out) {}
    std::optional<redis::Pipeline::Step> Next(std::vector<core::Result<redis::Reply>> r) override {
      // No replies means this is the opening call, so the command is sent. The second call carries
      // its single reply and ends the operation.
      if (r.empty()) return redis::Pipeline::Step{{cmd}, true};
      std::lock_guard lock(out.mu);
      out.reply = std::move(r.at(0));
      // Notifying with the mutex held matters because the Outcome lives on the waiting caller's
      // stack. The waiter cannot return and destroy the condition variable until the lock is
      // released.
      out.cv.notify_all();
      return std::nullopt;
    }

   private:
    std::vector<std::string> cmd;
    Outcome& out;
  };
  redis::Options opts;
  opts.addr = server->Addr();
  opts.db = 3;
  opts.dialTimeout = 1s;
  // Much shorter than the 1.5 s pause below, so the stall ends in a read time-out and not in a
  // late answer. No context is involved, which is why the error is "i/o timeout" and not
  // ErrDeadlineExceeded.
  opts.readTimeout = 300ms;
  opts.writeTimeout = 300ms;
  redis::Pipeline pipe(std::make_shared<Client>(opts));
  // Turns the asynchronous Submit into a blocking call: it waits up to 10 s for the operation to
  // store its reply and gives "no outcome" if none comes.
  auto run = [&](std::vector<std::string> cmd) -> core::Result<redis::Reply> {
    Outcome out;
    pipe.Submit("", std::make_unique<oneCommand>(std::move(cmd), out));
    std::unique_lock lock(out.mu);
    if (!out.cv.wait_for(lock, 10s, [&] { return out.reply.has_value(); })) {
      return core::Fail("no outcome");
    }
    return std::move(*out.reply);
  };
  auto text = [](const core::Result<redis::Reply>& r) { return r ? r->str : r.error().Text(); };

  ASSERT_TRUE(run({"SET", "k", "before"})) << "first command";

  server->Command(0, {"CLIENT", "PAUSE", "1500", "ALL"});
  auto stalled = run({"GET", "k"});
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().Text().find("i/o timeout"), std::string::npos) << text(stalled);
  // Attempts made during the rest of the pause may time out too, so the read is repeated until it
  // succeeds. Getting "before" also shows that a late reply was not taken for a later command's.
  EXPECT_TRUE(Eventually([&] { return text(run({"GET", "k"})) == "before"; }, 5s));

  server->Command(0, {"CLIENT", "KILL", "TYPE", "normal"});
  std::this_thread::sleep_for(200ms);  // the pipeline hears the close while idle
  // Sent once, without a retry, because replacing the closed connection must not cost the caller a
  // failure.
  auto afterKill = run({"GET", "k"});
  EXPECT_EQ(text(afterKill), "before");

  server->Stop();
  auto down = run({"GET", "k"});
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Text().find("dial tcp"), std::string::npos) << text(down);
  server->Start();
  EXPECT_TRUE(Eventually([&] { return run({"SET", "k", "after"}).has_value(); }, 5s));
  EXPECT_EQ(text(run({"GET", "k"})), "after");
}

TEST_F(RedisTest, DeadlineExpiresWhileServerStalls) {
  ASSERT_TRUE(client->Set(bg, "k", "v"));  // a pooled connection, so only the read can stall
  server->Command(0, {"CLIENT", "PAUSE", "2000", "ALL"});
  auto [ctx, cancel] = core::WithTimeout(bg, 200ms);
  auto r = client->Get(ctx, "k");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_FALSE(Is(r.error(), redis::ErrNil));
  // The stalled connection was dropped; a fresh one answers once the pause is over.
  auto again = client->Get(bg, "k");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "v");
}

TEST_F(RedisTest, CancellationAbortsCommandInFlight) {
  auto [ctx, cancel] = core::WithCancel(bg);
  core::Result<redis::Reply> r;
  // A BLPOP time-out of 0 waits without limit and nothing pushes to the list, so only the
  // cancellation can end this call. The result is written by the thread and read after the join.
  std::thread blocked([&, ctx = ctx] { r = client->Do(ctx, {"BLPOP", "never", "0"}); });
  // Cancel only once the server is holding the command.
  bool inFlight = Eventually([&] {
    return server->Command(0, {"CLIENT", "LIST"}).str.find("cmd=blpop") != std::string::npos;
  });
  cancel();
  blocked.join();
  // Asserted only after the join. A failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  ASSERT_TRUE(inFlight);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), core::ErrCanceled)) << r.error().Text();
  EXPECT_TRUE(client->Set(bg, "k", "v"));
  // A context cancelled before the command never reaches the server.
  auto before = client->Get(ctx, "k");
  ASSERT_FALSE(before);
  EXPECT_TRUE(Is(before.error(), core::ErrCanceled));
}

TEST_F(RedisTest, PoolReusesBoundedConnections) {
  redis::Options opts;
  opts.addr = server->Addr();
  opts.db = 3;
  opts.poolSize = 4;
  Client pooled(opts);
  int64_t before = info(*server, "stats", "total_connections_received");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Sixteen threads compete for at most four connections, so most of them have to wait for one to
  // come free. INCR is atomic on the server, so a final value of 1600 means that no command was
  // lost or sent twice.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!pooled.Incr(bg, "counter")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pooled.Get(bg, "counter").value_or(""), "1600");
  // Each INFO call opens one connection of its own.
  int64_t opened = info(*server, "stats", "total_connections_received") - before - 1;
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 4);
}

TEST_F(RedisTest, IdleConnectionClosedByServerIsReplaced) {
  ASSERT_TRUE(client->Set(bg, "k", "v"));
  // SKIPME spares the connection that sends the command, so its reply still arrives, while the
  // client's idle one is closed. The client learns of this only when it next uses or checks that
  // connection.
  server->Command(0, {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  auto r = client->Get(bg, "k");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "v");
}

// Addresses that cannot be dialled give errors, never a crash and never ErrNil.
TEST(RedisDial, UnreachableAddressesFail) {
  // The address is noted while the server runs and dialled after it has stopped, so nothing is
  // listening there and the dial is refused.
  auto stopped = std::make_unique<testsupport::RedisServer>();
  std::string stoppedAddr = stopped->Addr();
  stopped->Stop();
  struct Case {
    std::string addr;
    std::string wantText;
  };
  std::vector<Case> cases = {
      {stoppedAddr, "Connection refused"},
      {stopped->Host() + ":6379:6379", "dial tcp"},
      {stopped->Host(), "missing port"},
      {stopped->Host() + ":99999", "invalid port"},
  };
  for (auto& c : cases) {
    redis::Options opts;
    opts.addr = c.addr;
    Client client(opts);
    auto r = client.Get(Context::Background(), "k");
    ASSERT_FALSE(r) << c.addr;
    EXPECT_FALSE(Is(r.error(), redis::ErrNil)) << c.addr;
    EXPECT_NE(r.error().Text().find(c.wantText), std::string::npos)
        << c.addr << ": " << r.error().Text();
  }
}

TEST_F(RedisTest, DatabaseOutOfRangeFails) {
  // Creating the client with a bad index does not fail by itself; the server's refusal comes back
  // from the first command.
  auto r = server->Client(99)->Set(bg, "k", "v");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("DB index is out of range"), std::string::npos)
      << r.error().Text();
}

TEST(RedisSubscription, KeepsReceivingAcrossServerRestart) {
  testsupport::RedisServer server;
  auto client = server.Client(5);
  Context bg = Context::Background();
  auto sub = client->PSubscribe("ev:*");
  // The subscription is set up in the background. Publishing before it is active would reach
  // nobody, and the exact count of 1 below would fail.
  ASSERT_TRUE(Eventually([&] { return sub->Active(); }));
  ASSERT_EQ(client->Publish(bg, "ev:a", "1").value_or(-1), 1);
  auto [ctx, cancel] = core::WithTimeout(bg, 10s);
  auto m = sub->Receive(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern, "ev:*");
  EXPECT_EQ(m->channel, "ev:a");
  EXPECT_EQ(m->payload, "1");

  server.Stop();
  ASSERT_TRUE(Eventually([&] { return !sub->Active(); }));
  server.Start();
  ASSERT_TRUE(Eventually([&] { return sub->Active(); }));
  // Publish returns the number of receivers, so repeating until it gives 1 covers both a client
  // connection broken by the restart and a subscription not yet registered. Attempts that reached
  // nobody leave no extra message behind.
  ASSERT_TRUE(Eventually([&] { return client->Publish(bg, "ev:b", "2").value_or(0) == 1; }));
  m = sub->Receive(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, "ev:b");
  EXPECT_EQ(m->payload, "2");

  // Nothing more to read: the context ends the wait; Close ends it for good.
  auto [shortCtx, cancelShort] = core::WithTimeout(bg, 50ms);
  EXPECT_FALSE(sub->Receive(shortCtx));
  // Gives the subscription one more message just before Close. Whether or not it was already
  // queued, Receive must return nothing afterwards.
  ASSERT_EQ(client->Publish(bg, "ev:c", "3").value_or(-1), 1);
  sub->Close();
  EXPECT_FALSE(sub->Active());
  EXPECT_FALSE(sub->Receive(ctx));
}

TEST(RedisSubscription, FullQueueDropsWithErrorLine) {
  testsupport::RedisServer server;
  auto client = server.Client(0);
  Context bg = Context::Background();
  LogCapture logs;
  redis::Options opts = client->GetOptions();
  // Nobody receives while the three messages arrive. The first fills the single slot, and a later
  // one waits 20 ms for room and is then dropped with a log line.
  redis::Subscription sub(opts, "q:*", {.queueSize = 1, .deliveryWait = 20ms});
  ASSERT_TRUE(Eventually([&] { return sub.Active(); }));
  for (const char* p : {"first", "second", "third"}) ASSERT_TRUE(client->Publish(bg, "q:x", p));
  ASSERT_TRUE(Eventually([&] {
    return logs.Has("ERROR redis: pubsub delivery queue full, message dropped channel=q:x");
  }));
  auto [ctx, cancel] = core::WithTimeout(bg, 10s);
  auto m = sub.Receive(ctx);
  ASSERT_TRUE(m);
  // The queued message survives and the newcomer is dropped, so the oldest one is still delivered.
  EXPECT_EQ(m->payload, "first");
}

// A run handed to a full inbox: what fits goes to the reader at once, each message left waits
// its delivery wait, and one that finds no room in it is dropped and counted; the order holds.
TEST(RedisInbox, ARunIntoAFullQueueWaitsForRoomThenDrops) {
  LogCapture logs;
  Context bg = Context::Background();
  auto [ctx, cancel] = core::WithTimeout(bg, 10s);
  auto owner = std::make_shared<int>(0);
  auto runOf = [](int n) {
    std::vector<redis::Message> run;
    for (int i = 0; i < n; ++i) run.push_back({"", "c", std::to_string(i)});
    return run;
  };
  auto payloads = [](const std::vector<redis::Message>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.payload);
    return out;
  };
  const uint64_t received = metrics::Get().pubsubReceived.Value();
  const uint64_t dropped = metrics::Get().pubsubDropped.Value();

  // A reader takes during the wait: the rest goes in behind and nothing is dropped.
  redis::detail::Inbox waiting(3, 10s);
  std::vector<redis::Message> first, second;
  std::thread reader([&] { ASSERT_TRUE(waiting.ReceiveMany(ctx, owner, first)); });
  auto run = runOf(5);
  waiting.Deliver(run);
  reader.join();
  EXPECT_TRUE(run.empty());
  ASSERT_TRUE(waiting.ReceiveMany(ctx, owner, second));
  EXPECT_EQ(payloads(first), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(payloads(second), (std::vector<std::string>{"3", "4"}));

  // Nobody reads: the two that find no room within the wait are dropped, each with its line.
  redis::detail::Inbox stuck(3, 30ms);
  run = runOf(5);
  stuck.Deliver(run);
  ASSERT_TRUE(stuck.ReceiveMany(ctx, owner, first));
  EXPECT_EQ(payloads(first), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(metrics::Get().pubsubReceived.Value() - received, 10u);
  EXPECT_EQ(metrics::Get().pubsubDropped.Value() - dropped, 2u);
  EXPECT_EQ(logs.Count("ERROR redis: pubsub delivery queue full, message dropped channel=c"), 2u);
  stuck.Close();
  EXPECT_FALSE(stuck.ReceiveMany(ctx, owner, first));

  // Handed straight over: a taker that finds room for two and then waits out the delivery
  // wait gets them in order, and the three it leaves are dropped as a full queue's are; once
  // the subscription is closing, what is left goes without a word.
  for (bool closing : {false, true}) {
    auto [life, end] = core::WithCancel(bg);
    std::vector<std::string> taken;
    redis::detail::Inbox direct(
        3, 30ms,
        [&](std::vector<redis::Message>& r, const Context& until) {
          for (int i = 0; i < 2; ++i) taken.push_back(r[i].payload);
          r.erase(r.begin(), r.begin() + 2);
          if (closing) end();
          until.Wait();
        },
        life);
    const uint64_t droppedBefore = metrics::Get().pubsubDropped.Value();
    const size_t linesBefore = logs.Count("message dropped");
    run = runOf(5);
    direct.Deliver(run);
    EXPECT_TRUE(run.empty());
    EXPECT_EQ(taken, (std::vector<std::string>{"0", "1"}));
    const size_t droppedWant = closing ? 0 : 3;
    EXPECT_EQ(metrics::Get().pubsubDropped.Value() - droppedBefore, droppedWant) << closing;
    EXPECT_EQ(logs.Count("message dropped") - linesBefore, droppedWant) << closing;
  }
}

// Messages published in one batch reach ReceiveMany whole and in their order, through the
// pattern subscription and the channel subscription alike.
TEST(RedisSubscription, ABatchPublishedArrivesInOrderThroughBothKinds) {
  testsupport::RedisServer server;
  auto client = server.Client(0);
  Context bg = Context::Background();
  auto [ctx, cancel] = core::WithTimeout(bg, 10s);
  redis::Options opts = client->GetOptions();
  redis::Subscription pattern(opts, "r:*", {.queueSize = 1000});
  redis::ChannelSubscription channels(opts, {.queueSize = 1000});
  std::atomic<bool> heard{false};
  if (channels.Add("r:x", [&](bool ok) { heard = ok; })) heard = true;
  ASSERT_TRUE(Eventually([&] { return pattern.Active() && heard.load(); }));

  std::vector<std::vector<std::string>> cmds;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    want.push_back(std::to_string(i));
    cmds.push_back({"PUBLISH", "r:x", want.back()});
  }
  for (auto& r : client->Batch(bg, cmds)) ASSERT_TRUE(r);
  auto collect = [&](auto& sub, const std::string& patternWanted) {
    std::vector<std::string> got;
    std::vector<redis::Message> msgs;
    while (got.size() < want.size() && sub.ReceiveMany(ctx, msgs)) {
      for (const auto& m : msgs) {
        EXPECT_EQ(m.pattern, patternWanted);
        EXPECT_EQ(m.channel, "r:x");
        got.push_back(m.payload);
      }
    }
    return got;
  };
  EXPECT_EQ(collect(pattern, "r:*"), want);
  EXPECT_EQ(collect(channels, ""), want);
}

// A server that accepts and confirms the subscription but then never answers: only the
// subscription's own probe can find out, and it must dial again.
TEST(RedisSubscription, ProbeDetectsSilentServer) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, which lets the system pick a free port; this reads back
  // which one it chose.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread fake([&] {
    std::vector<int> conns;
    while (!stop) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) break;
      ++accepted;
      // The connection is kept open on purpose. Closing it would tell the subscription at once,
      // and the probe would not be what finds the fault.
      conns.push_back(c);
      std::string got;
      char buf[512];
      bool open = true;
      // SELECT, then PSUBSCRIBE; PINGs are read by nobody.
      while (open && got.find("PSUBSCRIBE") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        open = n > 0;
        if (open) got.append(buf, static_cast<size_t>(n));
        if (open && got.find("SELECT") != std::string::npos &&
            got.find("+sent") == std::string::npos) {
          open = send(c, "+OK\r\n", 5, MSG_NOSIGNAL) == 5;
          got += "+sent";
        }
      }
      // The confirmation is an array of three: the word psubscribe, the pattern and the
      // subscription count of 1. The size less one leaves out the terminating NUL, which is not
      // part of the protocol.
      const char confirm[] = "*3\r\n$10\r\npsubscribe\r\n$1\r\n*\r\n:1\r\n";
      if (open) send(c, confirm, sizeof confirm - 1, MSG_NOSIGNAL);
    }
    for (int c : conns) close(c);
  });
  redis::Options opts;
  opts.addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  {
    redis::Subscription sub(opts, "*", {.probeInterval = 50ms, .retryPause = 10ms});
    // The second accept is the proof: the first connection stayed open and silent, so a new dial
    // means the subscription gave it up by itself.
    EXPECT_TRUE(Eventually([&] { return accepted >= 2; }));
  }
  stop = true;
  // The thread may be blocked in accept, where it does not look at the flag, so the shutdown is
  // needed to wake it. The descriptor is closed only after the join, so its number cannot be
  // reused while the thread still has it.
  shutdown(lfd, SHUT_RDWR);
  fake.join();
  close(lfd);
}

class ConnectAndTest : public RedisTest {
 protected:
  // The environment belongs to the whole process, so a host left set would leak into later tests.
  void TearDown() override { unsetenv("REDIS_HOST"); }
};

TEST_F(ConnectAndTest, WorkingServerPassesAndLeavesNoKey) {
  setenv("REDIS_HOST", server->Host().c_str(), 1);
  for (int db : {4, 5}) {
    auto c = redis::ConnectAndTestRedis(db);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetOptions().addr, server->Host() + ":6379");
    // Checked before the test writes its own key, so a nonzero size can only come from what
    // connecting left behind.
    EXPECT_EQ(server->Command(db, {"DBSIZE"}).integer, 0) << db;
    ASSERT_TRUE(c->Set(bg, "mine", "x"));
    EXPECT_EQ(server->Command(db, {"EXISTS", "mine"}).integer, 1) << db;
  }
}

// Each failure is a fatal error: its text alone on standard error, status 2.
TEST_F(ConnectAndTest, FailuresAreFatal) {
  struct Case {
    const char* host;  // nullptr: unset
    int db;
    std::string wantLine;  // a regular expression
  };
  std::string hostWithPort = server->Host() + ":6379";
  std::vector<Case> cases = {
      {nullptr, 4, "\nMissing required environment variable\n$"},
      {"", 4, "\nMissing required environment variable\n$"},
      {hostWithPort.c_str(), 4, "^dial tcp [0-9.]+:6379:6379"},
      {server->Host().c_str(), 99, "^ERR DB index is out of range"},
  };
  for (auto& c : cases) {
    if (c.host) {
      setenv("REDIS_HOST", c.host, 1);
    } else {
      unsetenv("REDIS_HOST");
    }
    EXPECT_EXIT(redis::ConnectAndTestRedis(c.db), testing::ExitedWithCode(2), c.wantLine)
        << (c.host ? c.host : "(unset)");
  }
}

}  // namespace
