/*
 * Drives the pusherctl binary as a child process against test Redis and Postgres servers and
 * checks its exit status and exact output. The suite shares the two servers and empties both
 * before each test, so a test starts with no data but may build on its own earlier commands. Each
 * run goes through ctl(), which fills in the connection variables; ok() adds the demand for status
 * 0, and okJSON() parses what ok() returns. Most results are checked by asking the tool again, and
 * the session test also reads its session through the auth service.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <regex>
#include <set>

#include "internal/auth/service.h"
#include "tests/support/stores.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// Another kind of value gives a marker text, so an EXPECT_EQ fails with a readable difference
// instead of an exception from as_string().
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<not a string>";
}

struct CtlRun {
  // Stays -1 when the process did not finish within the time limit of ctl().
  int status = -1;
  std::string output;  // standard output and standard error together
};

class PusherctlTest : public ::testing::Test {
 protected:
  // Started once per suite, not per test. The pointers are static because gtest builds a new
  // fixture object for each test.
  static void SetUpTestSuite() {
    redis = new testsupport::RedisServer();
    pg = new testsupport::PostgresServer();
  }
  static void TearDownTestSuite() {
    delete pg;
    delete redis;
  }
  void SetUp() override {
    redis->FlushAll();
    pg->Truncate();
  }

  // Runs the tool once and waits for it. A non-zero status is not a failure here: callers that
  // expect an error read it from the result.
  CtlRun ctl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a variable given by the caller wins. With
    // {"REDIS_HOST", ""} the tool gets the empty value, not the fixture's host.
    env.emplace("REDIS_HOST", redis->Host());
    env.emplace("CORVEX_POSTGRES_CONNECTION_URL", pg->Url());
    args.insert(args.begin(), testsupport::BinaryPath("pusherctl"));
    Process p(args, env, true);
    CtlRun r;
    auto status = p.Wait(30s);
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns a CtlRun.
    EXPECT_TRUE(status) << "pusherctl did not finish";
    r.status = status.value_or(-1);
    r.output = p.Output();
    return r;
  }
  // Runs a command that must succeed; gives its output.
  std::string ok(std::vector<std::string> args) {
    CtlRun r = ctl(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  // Standard error is part of the parsed text, so a stray warning beside the JSON also fails the
  // test. After a parse error the caller gets a null value.
  boost::json::value okJSON(std::vector<std::string> args) {
    std::string out = ok(args);
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
    return v;
  }

  static testsupport::RedisServer* redis;
  static testsupport::PostgresServer* pg;
};

testsupport::RedisServer* PusherctlTest::redis = nullptr;
testsupport::PostgresServer* PusherctlTest::pg = nullptr;

// The set drops order and repeats, so comparisons made with it do not depend on the order in which
// the tool lists members. Throws if the value is not an array of strings.
std::set<std::string> strings(const boost::json::value& v) {
  std::set<std::string> out;
  for (const auto& s : v.as_array()) out.insert(std::string(s.as_string()));
  return out;
}

TEST_F(PusherctlTest, SessionMadeByTheToolIsTheOneTheServiceReads) {
  std::string out =
      ok({"session", "create", "--email", " Alice@Example.COM", "--human-id", "human-alice"});
  // The id is 26 characters from an alphabet without i, l, o and u. At 5 bits each they could hold
  // 130 bits; a first character of at most 7 keeps the value within 128. regex_match covers the
  // whole output, so an extra line fails too.
  ASSERT_TRUE(std::regex_match(out, std::regex("session_[0-7][0-9a-hjkmnp-tv-z]{25}\n"))) << out;
  // Drops the newline, which the assertion above has proved to be the last character.
  std::string token = out.substr(0, out.size() - 1);

  // The same key and record that the WebSocket endpoint looks up.
  auto svc = auth::NewAuthService(redis->Client(4), nullptr);
  auto session = svc->GetSession(core::Context::Background(), token);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->Email, "alice@example.com");
  EXPECT_EQ(session->HumanId, "human-alice");

  auto shown = okJSON({"session", "show", token, "--json"});
  EXPECT_EQ(str(shown.at("email")), "alice@example.com");
  EXPECT_EQ(str(shown.at("human_id")), "human-alice");
  // The remaining time depends on when the command runs, so only its sign is checked.
  EXPECT_GT(shown.at("ttl_seconds").as_int64(), 0);
  std::string text = ok({"session", "show", token});
  EXPECT_NE(text.find("human_id    human-alice\n"), std::string::npos) << text;

  // These commands print nothing on success. Signing out must come last, since the next lookup
  // expects the token to be gone.
  EXPECT_EQ(ok({"session", "extend", token}), "");
  EXPECT_EQ(ok({"session", "signout", token}), "");
  CtlRun gone = ctl({"session", "show", token});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.output, "pusherctl: session not found\n");
}

// Follows one network through its life. The steps depend on each other: later expectations count
// on the earlier rename, removal and invitations.
TEST_F(PusherctlTest, NetworksMembersAndInvitationsRoundTrip) {
  std::string out =
      ok({"network", "create", "--name", "  Demo network ", "--admin", "human-alice"});
  ASSERT_TRUE(std::regex_match(out, std::regex("net_[0-7][0-9a-hjkmnp-tv-z]{25}\n"))) << out;
  std::string id = out.substr(0, out.size() - 1);

  EXPECT_EQ(ok({"member", "add", id, "human-bob", "human-carol"}),
            "added human-bob to network " + id + "\nadded human-carol to network " + id + "\n");
  auto shown = okJSON({"network", "show", id, "--json"});
  EXPECT_EQ(str(shown.at("id")), id);
  EXPECT_EQ(str(shown.at("name")), "Demo network");
  EXPECT_EQ(str(shown.at("admin_human_id")), "human-alice");
  // human-alice was never added by a command: creating the network made its admin a member.
  EXPECT_EQ(strings(shown.at("member_human_ids")),
            (std::set<std::string>{"human-alice", "human-bob", "human-carol"}));
  EXPECT_TRUE(std::regex_match(std::string(shown.at("created_at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));

  ok({"network", "rename", id, "Renamed"});
  ok({"member", "remove", id, "human-carol"});
  auto listed = okJSON({"network", "list", "--human", "human-bob", "--json"});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(str(listed.at(0).at("name")), "Renamed");
  EXPECT_EQ(strings(listed.at(0).at("member_human_ids")),
            (std::set<std::string>{"human-alice", "human-bob"}));
  // human-carol was removed above and is in no other network. The text form then prints nothing,
  // not even a heading.
  EXPECT_EQ(ok({"network", "list", "--human", "human-carol"}), "");

  EXPECT_EQ(ok({"invite", "send", id, "Dana@Example.com", "erin@example.com"}),
            "invited dana@example.com to network " + id + "\ninvited erin@example.com to network " +
                id + "\n");
  auto invites = okJSON({"invite", "list", "--network", id, "--json"});
  std::set<std::string> invited;
  for (const auto& i : invites.as_array()) invited.insert(std::string(i.at("email").as_string()));
  EXPECT_EQ(invited, (std::set<std::string>{"dana@example.com", "erin@example.com"}));
  // The lookup ignores case as well. Only the start is compared, because the INVITED column that
  // follows varies from run to run.
  std::string forDana = ok({"invite", "list", "--email", "DANA@example.com"});
  EXPECT_TRUE(
      forDana.starts_with("NETWORK\tNAME\tEMAIL\tINVITED\n" + id + "\tRenamed\tdana@example.com\t"))
      << forDana;

  EXPECT_EQ(ok({"invite", "accept", id, "Dana@example.com", "human-dana"}),
            "human-dana is a member of network " + id + " (invitation of dana@example.com)\n");
  ok({"invite", "revoke", id, "erin@example.com"});
  // Zero covers two things: accepting used up Dana's invitation, and revoking removed Erin's.
  EXPECT_EQ(okJSON({"invite", "list", "--network", id, "--json"}).as_array().size(), 0u);
  EXPECT_EQ(strings(okJSON({"network", "show", id, "--json"}).at("member_human_ids")),
            (std::set<std::string>{"human-alice", "human-bob", "human-dana"}));
  std::string text = ok({"network", "show", id});
  EXPECT_NE(text.find("member      human-dana\n"), std::string::npos) << text;
}

TEST_F(PusherctlTest, ErrorsAreOneLineAndANonZeroStatus) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;  // part of the output
    // True compares the whole output, which also proves that the error is a single line. False
    // looks for the text anywhere in it, for errors about the command line itself.
    bool exact;
  };
  // An empty variable counts as not set, and port 0 is refused because the range starts at 1.
  const Case cases[] = {
      {{"network", "show", "net_missing"}, {}, "pusherctl: network not found: net_missing\n", true},
      {{"network", "create", "--name", " ", "--admin", "h"},
       {},
       "pusherctl: name cannot be empty\n",
       true},
      {{"member", "add", "net_missing", "h"},
       {},
       "pusherctl: network not found: net_missing\n",
       true},
      {{"invite", "accept", "net_missing", "x@example.com", "h"},
       {},
       "pusherctl: network not found: net_missing\n",
       true},
      {{"session", "show", "t"},
       {{"REDIS_PORT", "0"}},
       "pusherctl: Invalid environment variable REDIS_PORT: \"0\" is not a port number from 1 to "
       "65535\n",
       true},
      {{"invite", "send", "net_x", "not-an-address"},
       {},
       "pusherctl: invalid email \"not-an-address\": mail: missing @ in address\n",
       true},
      {{"session", "show", "t"}, {{"REDIS_HOST", ""}}, "pusherctl: REDIS_HOST is not set\n", true},
      {{"network", "show", "x"},
       {{"CORVEX_POSTGRES_CONNECTION_URL", ""}},
       "pusherctl: CORVEX_POSTGRES_CONNECTION_URL is not set\n",
       true},
      {{"invite", "list"}, {}, "give either --network or --email", false},
      {{"invite", "list", "--network", "a", "--email", "b"}, {}, "excludes", false},
      {{"session", "create", "--email", "x@example.com"}, {}, "--human-id", false},
      {{"session"}, {}, "pusherctl: a command is required", false},
      {{}, {}, "pusherctl: a command is required", false},
      {{"network", "lst"}, {}, "lst", false},
      {{"bogus"}, {}, "bogus", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    CtlRun r = ctl(c.args, c.env);
    // Accepts any non-zero status. The -1 of a timed-out run would pass here, but ctl() has
    // already failed the test by then.
    EXPECT_NE(r.status, 0);
    if (c.exact) {
      EXPECT_EQ(r.output, c.want);
    } else {
      EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
    }
  }
  // SetUp() emptied Redis, so a count of 0 shows that no refused command left a key behind,
  // including the session create without --human-id.
  EXPECT_EQ(redis->Command(4, {"DBSIZE"}).integer, 0);
}

TEST_F(PusherctlTest, HelpOnEveryLevel) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"session", "--help"},
                                                                {"network", "list", "--help"},
                                                                {"invite", "list", "--help"}}) {
    CtlRun r = ctl(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Usage:"), std::string::npos) << r.output;
  }
  EXPECT_NE(ctl({"--help"}).output.find("REDIS_HOST"), std::string::npos);
  EXPECT_NE(ctl({"invite", "list", "--help"}).output.find("--network"), std::string::npos);
}

// What is missing is named, on our schema and on one made without foreign keys, where a
// constraint would not have caught it; and nothing is written.
TEST_F(PusherctlTest, MissingNetworkMemberOrInvitationIsNamed) {
  // The leading DROP lets this run again on a server that still has the schema. The tables declare
  // no references to each other, so the database itself would accept a member of an unknown
  // network.
  pg->Sql(
      "DROP SCHEMA IF EXISTS nofk CASCADE; CREATE SCHEMA nofk;"
      "CREATE TABLE nofk.networks (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
      "  admin_human_id TEXT NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT now());"
      "CREATE TABLE nofk.network_members (network_id TEXT NOT NULL, human_id TEXT NOT NULL,"
      "  PRIMARY KEY (network_id, human_id));"
      "CREATE TABLE nofk.network_invitations (network_id TEXT NOT NULL, email TEXT NOT NULL,"
      "  created_at TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (network_id, email));");
  // %3D is an encoded "=", so the server gets -csearch_path=nofk and unqualified table names
  // resolve to the schema above. The leading "&" needs a URL that already has a query part.
  const std::string noForeignKeys = pg->Url() + "&options=-csearch_path%3Dnofk";
  for (const std::string& url : {pg->Url(), noForeignKeys}) {
    SCOPED_TRACE(url);
    std::map<std::string, std::string> env{{"CORVEX_POSTGRES_CONNECTION_URL", url}};
    // Created anew in each round, because the two URLs lead to separate sets of tables.
    CtlRun made = ctl({"network", "create", "--name", "N", "--admin", "human-a"}, env);
    ASSERT_EQ(made.status, 0) << made.output;
    std::string id = made.output.substr(0, made.output.find('\n'));
    struct Case {
      std::vector<std::string> args;
      std::string want;
    };
    const Case cases[] = {
        {{"network", "rename", "net_gone", "X"}, "network not found: net_gone"},
        {{"member", "add", "net_gone", "human-b"}, "network not found: net_gone"},
        {{"member", "remove", "net_gone", "human-a"}, "network not found: net_gone"},
        {{"member", "remove", id, "human-z"}, "member not found: human-z in network " + id},
        {{"invite", "send", "net_gone", "x@example.com"}, "network not found: net_gone"},
        {{"invite", "list", "--network", "net_gone"}, "network not found: net_gone"},
        {{"invite", "accept", id, "X@example.com", "human-b"},
         "invitation not found: x@example.com in network " + id},
        {{"invite", "revoke", "net_gone", "x@example.com"}, "network not found: net_gone"},
        {{"invite", "revoke", id, "x@example.com"},
         "invitation not found: x@example.com in network " + id},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      CtlRun r = ctl(c.args, env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.output, "pusherctl: " + c.want + "\n");
    }
    // The refused commands changed nothing.
    CtlRun shown = ctl({"network", "show", id, "--json"}, env);
    // human-a alone shows that neither the refused add or accept nor the refused removals touched
    // the list. The search is on raw text, so it relies on JSON without spaces.
    EXPECT_NE(shown.output.find("\"member_human_ids\":[\"human-a\"]"), std::string::npos)
        << shown.output;
    // Unlike the network list below, an invitation list without entries still prints its heading.
    EXPECT_EQ(ctl({"invite", "list", "--network", id}, env).output, "NETWORK\tNAME\tEMAIL\tINVITED\n");
    EXPECT_EQ(ctl({"network", "list", "--human", "human-b"}, env).output, "");
  }
}

TEST_F(PusherctlTest, VersionIsPrinted) {
  CtlRun r = ctl({"--version"});
  EXPECT_EQ(r.status, 0);
  // Asks for one word after the name and does not pin the version, so a new release does not break
  // the test.
  EXPECT_TRUE(std::regex_match(r.output, std::regex("pusherctl [^ \n]+\n"))) << r.output;
}

// The tool reaches a Redis on another port with a password, as the service does.
TEST_F(PusherctlTest, RedisPortAndPassword) {
  const std::string password = "ctl-pw-42";
  int port = testsupport::FreePort();
  // The fixture's Redis is not used here; this one has its own port and demands a password. The
  // empty --save and --appendonly no keep it from writing data to disk.
  Process server({"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port),
                  "--requirepass", password, "--save", "", "--appendonly", "no"},
                 {});
  std::map<std::string, std::string> env{{"REDIS_HOST", "127.0.0.1"},
                                         {"REDIS_PORT", std::to_string(port)},
                                         {"REDIS_PASSWORD", password}};
  CtlRun made;
  // The server may not accept connections yet, so the command is repeated until it succeeds. made
  // keeps the last attempt: its token on success, its error text for the failure message
  // otherwise.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        made = ctl({"session", "create", "--email", "a@example.com", "--human-id", "human-a"}, env);
        return made.status == 0;
      },
      10s))
      << made.output;
  std::string token = made.output.substr(0, made.output.find('\n'));
  EXPECT_NE(ctl({"session", "show", token}, env).output.find("human_id    human-a"),
            std::string::npos);
  // Only the password changes, so the failure below comes from the login and not from the address
  // or the token.
  env["REDIS_PASSWORD"] = "wrong";
  CtlRun refused = ctl({"session", "show", token}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("WRONGPASS"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find(password), std::string::npos) << refused.output;
}

}  // namespace
