/*
 * Runs the connection pool against a real PostgreSQL server and checks the helpers around it: time
 * stamp parsing, password redaction and the start-up routine. The server is shared by the fixture,
 * whose tests each start with truncated tables and a new pool. Failures are provoked for real, by
 * bad SQL, cancellation, deadlines, a closed pool and a stopped server, and most are followed by
 * another query to see what state the pool is in. The start-up tests pass the connection string
 * through an environment variable, which they remove afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/db/pool.h"
#include "tests/support/stores.h"

namespace {

using namespace std::chrono_literals;
using core::Context;
using testsupport::Eventually;

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testsupport::PostgresServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->Truncate();
    // New does not connect, so this succeeds whatever the server's state; connection errors show
    // up at a test's first query.
    auto p = db::Pool::New(server->Url());
    ASSERT_TRUE(p) << p.error().Text();
    pool = *p;
  }

  static testsupport::PostgresServer* server;
  std::shared_ptr<db::Pool> pool;
  Context bg = Context::Background();
};
testsupport::PostgresServer* PoolTest::server = nullptr;

TEST_F(PoolTest, QueriesWithBoundParameters) {
  // Quotes, a statement separator and a comment marker must arrive as plain text.
  const std::string hostile = "O'Brien \"x\"; DROP TABLE networks; --";
  // Exec returns the number of affected rows, here 1 and in the UPDATE further down 2.
  auto n = pool->Exec(
      bg, "INSERT INTO networks (id, name, admin_human_id, created_at) VALUES ($1, $2, $3, $4)",
      {"net_1", hostile, "h1", "2024-01-02 03:04:05.123456+00"});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(pool->Exec(bg, "INSERT INTO networks (id, name, admin_human_id) VALUES ($1, $2, $3)",
                         {"net_2", "second", "h1"}));

  // Parameters are matched by number, not by order of appearance: $2 stands before $1 in this
  // statement.
  auto row =
      pool->QueryRow(bg, "SELECT name, created_at, admin_human_id = $2 FROM networks WHERE id = $1",
                     {"net_1", "h1"});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ((*row)[0].as<std::string>(), hostile);
  auto created = db::ParseTimestamp((*row)[1].c_str());
  ASSERT_TRUE(created) << created.error().Text();
  // 1704164645 seconds is 2024-01-02 03:04:05 UTC, and the last six digits are the fraction
  // .123456.
  EXPECT_EQ(created->time_since_epoch(), std::chrono::microseconds(1704164645123456));
  EXPECT_TRUE((*row)[2].as<bool>());

  // An empty result is an error for QueryRow, with its own identity, so callers can tell "no such
  // row" from a failed query.
  auto none = pool->QueryRow(bg, "SELECT name FROM networks WHERE id = $1", {"net_9"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), db::ErrNoRows));
  EXPECT_EQ(none.error().Text(), "no rows in result set");

  auto rows =
      pool->Query(bg, "SELECT id FROM networks WHERE admin_human_id = $1 ORDER BY id", {"h1"});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].as<std::string>(), "net_1");
  EXPECT_EQ((*rows)[1][0].as<std::string>(), "net_2");

  auto updated =
      pool->Exec(bg, "UPDATE networks SET name = $1 WHERE admin_human_id = $2", {"renamed", "h1"});
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 2);

  // NULL and the empty string must stay distinct, although both could be read as empty text.
  auto null = pool->QueryRow(bg, "SELECT NULL::text, ''::text");
  ASSERT_TRUE(null);
  EXPECT_TRUE((*null)[0].is_null());
  EXPECT_FALSE((*null)[1].is_null());
}

TEST_F(PoolTest, ServerErrorsKeepThePoolUsable) {
  auto bad = pool->Query(bg, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("SQLSTATE 42601"), std::string::npos) << bad.error().Text();
  // The two rows share a primary key, so the statement violates it whatever the table held before.
  auto dup = pool->Exec(
      bg,
      "INSERT INTO networks (id, name, admin_human_id) VALUES ('a', 'b', 'c'), ('a', 'b', 'c')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("SQLSTATE 23505"), std::string::npos) << dup.error().Text();
  auto ok = pool->QueryRow(bg, "SELECT 'Hello, world!'");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_STREQ((*ok)[0].c_str(), "Hello, world!");
}

TEST_F(PoolTest, CancellationStopsRunningStatement) {
  auto [ctx, cancel] = core::WithCancel(bg);
  // Gives the result a defined error state, which the thread then replaces.
  core::Result<pqxx::row> r = tl::unexpected(core::Error("not run"));
  std::thread sleeper([&, ctx = ctx] { r = pool->QueryRow(ctx, "SELECT pg_sleep(30)"); });
  // Waits until the server reports the sleep as active, so that the cancellation interrupts a
  // running statement. The counting query does not count itself, because its own text differs from
  // the one it looks for.
  bool running = Eventually([&] {
    auto n = pool->QueryRow(bg,
                            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                            "query = 'SELECT pg_sleep(30)'");
    return n && (*n)[0].as<int>() == 1;
  });
  cancel();
  // Joined before the first assertion: an ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  sleeper.join();
  ASSERT_TRUE(running);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), core::ErrCanceled)) << r.error().Text();
  EXPECT_TRUE(pool->QueryRow(bg, "SELECT 1"));
}

TEST_F(PoolTest, DeadlineBecomesStatementTimeout) {
  auto [ctx, cancel] = core::WithTimeout(bg, 200ms);
  auto r = pool->QueryRow(ctx, "SELECT pg_sleep(30)");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Text();
  // Within the deadline a statement runs as usual, and the time-out does not stick.
  auto [longCtx, cancelLong] = core::WithTimeout(bg, 30s);
  EXPECT_TRUE(pool->QueryRow(longCtx, "SELECT 1"));
  // Sleeps 300 ms, longer than the 200 ms deadline used first, so it would fail if that limit were
  // still set on the connection.
  EXPECT_TRUE(pool->QueryRow(bg, "SELECT pg_sleep(0.3)"));
  cancelLong();
}

TEST_F(PoolTest, ClosedPoolRefuses) {
  ASSERT_TRUE(pool->QueryRow(bg, "SELECT 1"));
  pool->Close();
  auto r = pool->QueryRow(bg, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "closed pool");
}

TEST_F(PoolTest, ConnectionsSurviveServerRestart) {
  ASSERT_TRUE(pool->QueryRow(bg, "SELECT 1"));
  server->Stop();
  // The query made while the server is down must fail, but it must not spoil the pool: the first
  // query after the restart is expected to succeed without a retry.
  auto down = pool->QueryRow(bg, "SELECT 1");
  ASSERT_FALSE(down);
  server->Start();
  auto up = pool->QueryRow(bg, "SELECT 1");
  EXPECT_TRUE(up) << up.error().Text();
}

// New only parses: a malformed string fails there, a server that is down at the first query.
TEST(PoolNew, ParsesWithoutConnecting) {
  for (const char* bad : {"host=localhost port", "nonsense", "postgres://u@127.0.0.1:notaport/db",
                          "postgresql://u@127.0.0.1:5432/db?nosuchoption=1"}) {
    auto p = db::Pool::New(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_FALSE(p.error().Text().empty()) << bad;
  }
  std::string down =
      "postgres://postgres@127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/postgres";
  // Both spellings of a connection string are tried, as a URL and as keywords. The port is cut out
  // as the five characters after the last colon: ":54321/postgres" gives 54321.
  for (const std::string& url :
       {down, "host=127.0.0.1 port=" + down.substr(down.rfind(':') + 1, 5)}) {
    auto p = db::Pool::New(url);
    ASSERT_TRUE(p) << url << ": " << p.error().Text();
    auto r = (*p)->QueryRow(Context::Background(), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("Connection refused"), std::string::npos) << r.error().Text();
  }
}

// Every form a password takes in a connection string is found, as written and decoded, also
// when libpq cannot parse the string; other text is left alone.
TEST(RedactPasswords, EveryFormOfPassword) {
  // conn supplies the password, and text is the message to be cleaned. In u:a@b@h the last @ ends
  // the password, so a@b is replaced as a whole; p%40ss is replaced both as written and as p@ss.
  const struct {
    std::string conn, text, want;
  } cases[] = {
      {"postgres://u:s3cr%zzet@h:1/db", "invalid percent-encoded token: \"s3cr%zzet\"",
       "invalid percent-encoded token: \"xxxxx\""},
      {"postgresql://u:p%40ss@h/db", "bad p@ss and p%40ss", "bad xxxxx and xxxxx"},
      {"postgres://u:a@b@h/db", "password a@b twice: a@b", "password xxxxx twice: xxxxx"},
      {"postgres://h/db?sslmode=disable&password=hunter2", "no hunter2", "no xxxxx"},
      {"host=h password=hunter2 port=x", "port x for hunter2", "port x for xxxxx"},
      {"host=h password = 'two words' user=u", "'two words'", "'xxxxx'"},
      {"postgres://u@h:1/db", "connection to u@h failed", "connection to u@h failed"},
      {"", "nothing", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    EXPECT_EQ(db::RedactPasswords(c.text, c.conn), c.want);
  }
  // Shows that New applies the redaction to its own parse errors, which would otherwise quote part
  // of the password.
  auto bad = db::Pool::New("postgres://u:s3cr%zzet@h:1/db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("s3cr"), std::string::npos) << bad.error().Text();
}

TEST(ParseTimestamp, ServerTextForms) {
  using std::chrono::microseconds;
  const int64_t base = 1704164645000000;  // 2024-01-02 03:04:05 UTC
  struct Case {
    const char* text;
    std::optional<int64_t> micros;
  };
  // Offsets are subtracted: 08:34:05.1+05:30 is 03:04:05.1 UTC, and 19:04:05-08 falls on the next
  // day at 03:04:05. Short fractions are scaled, so .5 is 500000 microseconds. A text without an
  // offset, an impossible date, a BC year and infinity are refused rather than guessed at.
  std::vector<Case> cases = {
      {"2024-01-02 03:04:05+00", base},
      {"2024-01-02 03:04:05.123456+00", base + 123456},
      {"2024-01-02 03:04:05.5+00", base + 500000},
      {"2024-01-02 08:34:05.1+05:30", base + 100000},
      {"2024-01-01 19:04:05-08", base},
      {"2024-01-02T03:04:05Z", base},
      {"1970-01-01 00:00:00+00", 0},
      {"2024-01-02 03:04:05", std::nullopt},
      {"2024-02-30 03:04:05+00", std::nullopt},
      {"0044-03-15 12:00:00+00 BC", std::nullopt},
      {"infinity", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = db::ParseTimestamp(c.text);
    if (c.micros) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(std::chrono::duration_cast<microseconds>(r->time_since_epoch()).count(), *c.micros)
          << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

// Init's refusals end the process with status 1 after one ERROR line.
TEST(InitDeathTest, RefusalsExitWithStatusOne) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which matters when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string down =
      "postgres://postgres@127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/postgres";
  struct Case {
    const char* url;  // nullptr: unset
    const char* line;
  };
  std::vector<Case> cases = {
      {nullptr, "ERROR must provide CORVEX_POSTGRES_CONNECTION_URL in env\n$"},
      {"", "ERROR must provide CORVEX_POSTGRES_CONNECTION_URL in env\n$"},
      {"host=localhost port", "ERROR unable to create connection pool error=\".+\"\n$"},
      {down.c_str(), "ERROR queryRow failed error=\".*Connection refused.*\"\n$"},
  };
  for (auto& c : cases) {
    if (c.url) {
      setenv("CORVEX_POSTGRES_CONNECTION_URL", c.url, 1);
    } else {
      unsetenv("CORVEX_POSTGRES_CONNECTION_URL");
    }
    // The variable has to be set or removed before this statement, since Init reads it in the
    // child process.
    EXPECT_EXIT(db::Init(), testing::ExitedWithCode(1), c.line) << (c.url ? c.url : "(unset)");
  }
  unsetenv("CORVEX_POSTGRES_CONNECTION_URL");
}

TEST_F(PoolTest, InitProvesAndCleanupCloses) {
  setenv("CORVEX_POSTGRES_CONNECTION_URL", server->Url().c_str(), 1);
  // Captures standard error, since no sink is installed here and the log line is expected there.
  testing::internal::CaptureStderr();
  db::Init();
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv("CORVEX_POSTGRES_CONNECTION_URL");
  EXPECT_NE(out.find("INFO successfully connected to database greeting=\"Hello, world!\"\n"),
            std::string::npos)
      << out;
  ASSERT_TRUE(db::Get());
  EXPECT_TRUE(db::Get()->QueryRow(bg, "SELECT 1"));
  db::Cleanup();
  // After Cleanup the pool can still be fetched, but it is closed and refuses queries.
  EXPECT_FALSE(db::Get()->QueryRow(bg, "SELECT 1"));
}

}  // namespace
