// The service process as a black box: its exit statuses and lines for each way start-up can
// fail, the health routes, and an orderly shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "internal/utils/settings.h"
#include "tests/support/stores.h"
#include "tests/support/ws_client.h"

namespace {

using namespace testsupport;

class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisServer = new RedisServer();
    pg = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete redisServer;
    delete pg;
  }

  std::map<std::string, std::string> goodEnv() {
    httpPort = FreePort();
    grpcPort = FreePort();
    return {{"PORT", std::to_string(httpPort)},
            {"GRPC_PORT", std::to_string(grpcPort)},
            {"REDIS_HOST", redisServer->Host()},
            {"CORVEX_POSTGRES_CONNECTION_URL", pg->Url()},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  std::unique_ptr<Process> start(std::map<std::string, std::string> env) {
    return std::make_unique<Process>(std::vector<std::string>{BinaryPath("pusherservice")}, env);
  }

  static RedisServer* redisServer;
  static PostgresServer* pg;
  int httpPort = 0;
  int grpcPort = 0;
};
RedisServer* Startup::redisServer = nullptr;
PostgresServer* Startup::pg = nullptr;

// The settings table's range of `name`, "MIN to MAX", and the first value past it.
std::string range(std::string_view name) {
  const auto& s = utils::Setting(name);
  return std::to_string(s.min) + " to " + std::to_string(s.max);
}
std::string pastMax(std::string_view name) { return std::to_string(utils::Setting(name).max + 1); }

struct FailureCase {
  const char* name;
  std::map<std::string, std::string> change;  // "" removes the variable
  int status;
  std::vector<std::string> lines;  // each must appear
  std::vector<std::string> absent;
};

TEST_F(Startup, FailuresEndWithTheirStatusAndLines) {
  const FailureCase cases[] = {
      {"no PORT",
       {{"PORT", ""}},
       2,
       {"level=error msg=\"Missing required environment variable PORT\"",
        "\nMissing required environment variable\n"},
       {"successfully connected"}},
      {"empty GRPC_PORT",
       {{"GRPC_PORT", ""}},
       2,
       {"msg=\"Missing required environment variable GRPC_PORT\""},
       {}},
      {"no database URL",
       {{"CORVEX_POSTGRES_CONNECTION_URL", ""}, {"REDIS_HOST", ""}},
       1,
       {" ERROR must provide CORVEX_POSTGRES_CONNECTION_URL in env\n"},
       {"REDIS_HOST"}},
      {"malformed database URL",
       {{"CORVEX_POSTGRES_CONNECTION_URL", "postgres://a b:c@:x/%%"}},
       1,
       {" ERROR unable to create connection pool error="},
       {"queryRow failed"}},
      // The parser's error quotes the bad token, which is the password.
      {"password with a bad percent escape",
       {{"CORVEX_POSTGRES_CONNECTION_URL", "postgres://postgres:s3cr%zzet@127.0.0.1:1/postgres"}},
       1,
       {" ERROR unable to create connection pool error=\"invalid percent-encoded token: "
        "\\\"xxxxx\\\"\""},
       {"s3cr", "zzet"}},
      {"database down",
       {{"CORVEX_POSTGRES_CONNECTION_URL", "postgres://postgres@127.0.0.1:1/postgres"}},
       1,
       {" ERROR queryRow failed error="},
       {"unable to create connection pool"}},
      {"no REDIS_HOST",
       {{"REDIS_HOST", ""}},
       2,
       {" INFO successfully connected to database greeting=\"Hello, world!\"",
        "msg=\"Missing required environment variable REDIS_HOST\""},
       {}},
      {"REDIS_HOST with a port", {{"REDIS_HOST", "127.0.0.1:6379"}}, 2, {}, {"redis test"}},
      {"Redis unreachable", {{"REDIS_HOST", "127.0.0.2"}}, 2, {}, {"redis test"}},
      {"ping not before the time-out",
       {{"WS_PING_INTERVAL", "60"}, {"WS_PEER_TIMEOUT", "60"}},
       2,
       {"\nInvalid environment variable WS_PING_INTERVAL: must be shorter than WS_PEER_TIMEOUT\n"},
       {}},
      {"pattern subscriptions on a cluster",
       {{"REDIS_CLUSTER_NODES", "127.0.0.1:7000"}, {"PUSHER_EVENT_SUBSCRIPTIONS", "pattern"}},
       2,
       {"\nInvalid environment variable PUSHER_EVENT_SUBSCRIPTIONS: \"pattern\" is not available "
        "with REDIS_CLUSTER_NODES\n"},
       {"successfully connected"}},
      {"cluster seed without a port",
       {{"REDIS_CLUSTER_NODES", "127.0.0.1:7000,127.0.0.2"}},
       2,
       {"\nInvalid environment variable REDIS_CLUSTER_NODES: \"127.0.0.1:7000,127.0.0.2\" is not "
        "a comma-separated list of host:port\n"},
       {"successfully connected"}},
      // A standalone Redis answers the commands but not CLUSTER SHARDS: not a cluster.
      {"cluster unreachable",
       {{"REDIS_CLUSTER_NODES", "127.0.0.2:6379"}},
       2,
       {" INFO successfully connected to database"},
       {"redis test", "HTTP server listening"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = goodEnv();
    for (auto& [k, v] : c.change) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    auto p = start(env);
    auto status = p->Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << p->Output();
    std::string out = "\n" + p->Output();
    for (auto& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    for (auto& l : c.absent) EXPECT_EQ(out.find(l), std::string::npos) << l << "\n" << out;
    EXPECT_EQ(out.find("HTTP server listening"), std::string::npos) << out;
  }
}

TEST_F(Startup, TakenPortsEndWithStatusOne) {
  {
    auto env = goodEnv();
    int fd = HoldPort(grpcPort);
    auto p = start(env);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(1)) << p->Output();
    EXPECT_EQ(p->CountLines(" ERROR failed to listen for gRPC port=" + std::to_string(grpcPort)), 1)
        << p->Output();
    EXPECT_EQ(p->CountLines("HTTP server listening"), 0);
    close(fd);
  }
  {
    auto env = goodEnv();
    int fd = HoldPort(httpPort);
    auto p = start(env);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(1)) << p->Output();
    EXPECT_EQ(p->CountLines(" INFO HTTP server listening addr=0.0.0.0:" + std::to_string(httpPort)),
              1);
    EXPECT_EQ(p->CountLines(" ERROR HTTP server failed error="), 1) << p->Output();
    close(fd);
  }
}

// The HTTP threads (one per processor the pod may use) run under SCHED_IDLE unless told not
// to; no other thread does.
TEST_F(Startup, HandshakeThreadsYieldUnlessToldNot) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int perProcessor = CPU_COUNT(&cpus);
  auto idleThreads = [](pid_t pid) {
    int n = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      n += sched_getscheduler(std::stoi(task.path().filename())) == SCHED_IDLE ? 1 : 0;
    }
    return n;
  };
  for (const char* priority : {"", "normal"}) {
    SCOPED_TRACE(std::string("PUSHER_HANDSHAKE_PRIORITY=") + priority);
    auto env = goodEnv();
    if (*priority != '\0') env["PUSHER_HANDSHAKE_PRIORITY"] = priority;
    auto p = start(env);
    ASSERT_TRUE(p->WaitForLine("HTTP server listening", 30s)) << p->Output();
    const int want = *priority == '\0' ? perProcessor : 0;
    EXPECT_TRUE(Eventually([&] { return idleThreads(p->Pid()) == want; }, 5s))
        << idleThreads(p->Pid()) << " threads under SCHED_IDLE, want " << want;
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(0)) << p->Output();
  }
}

// gRPC's threads and the presence workers run 10 nice levels below the pod unless told not
// to, and only they: the hub, the I/O threads and every other thread keep the pod's level.
TEST_F(Startup, GrpcThreadsRunBelowThePodUnlessToldNot) {
  const std::regex grpcs("event_engine|nexting_thread|grpc_global_tim|grpcpp_sync_ser|"
                         "default-executo|resolver-execut|timer_manager|presence(-big)?(-[0-9]+)?");
  const int own = getpriority(PRIO_PROCESS, 0);
  for (const char* priority : {"", "normal"}) {
    SCOPED_TRACE(std::string("PUSHER_GRPC_PRIORITY=") + priority);
    auto env = goodEnv();
    if (*priority != '\0') env["PUSHER_GRPC_PRIORITY"] = priority;
    auto p = start(env);
    ASSERT_TRUE(p->WaitForLine("HTTP server listening", 30s)) << p->Output();
    const int lowered = *priority == '\0' ? std::min(19, own + 10) : own;
    size_t grpcThreads = 0, others = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p->Pid()) + "/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      const int nice = getpriority(PRIO_PROCESS, std::stoi(task.path().filename()));
      if (std::regex_match(name, grpcs)) {
        ++grpcThreads;
        EXPECT_EQ(nice, lowered) << name;
      } else {
        ++others;
        EXPECT_EQ(nice, own) << name;
      }
    }
    EXPECT_GT(grpcThreads, 3u);
    EXPECT_GT(others, 3u);
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(0)) << p->Output();
  }
}

// At DEBUG the pod lists the threads it runs once it is up: each kind of its own with the count
// /proc shows under that name, and among those listed as started inside a library none of its
// own (one started around the registry would show there under the name of its creator).
TEST_F(Startup, DebugTableListsEveryThread) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const size_t perProcessor = std::max(2, CPU_COUNT(&cpus));
  auto env = goodEnv();
  env["LOG_LEVEL"] = "debug";
  auto p = start(env);
  ASSERT_TRUE(p->WaitForLine(" DEBUG thread name=http-wait ", 30s)) << p->Output();
  std::map<std::string, size_t> running;  // by the name /proc shows
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p->Pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++running[name];
  }
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(30s), std::optional<int>(0)) << p->Output();

  const std::regex row(
      R"re( DEBUG thread name=("[^"]*"|\S+) count=(\d+) startedBy=("[^"]*"|\S+))re");
  std::map<std::string, size_t> ours, libraries;
  for (const auto& line : p->Lines()) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    (m[3] == "\"a library\"" ? libraries : ours)[m[1]] = std::stoul(m[2]);
  }
  // Its threads' names as /proc shows them: the kind's, or a pool's "<kind>-<index>".
  auto seen = [&](const std::string& kind) {
    size_t n = 0;
    const std::regex pooled(
        std::regex_replace(kind, std::regex(R"([.^$|()\[\]{}*+?\\-])"), R"(\$&)") + "-[0-9]+");
    for (const auto& [name, count] : running) {
      if (name == kind || std::regex_match(name, pooled)) n += count;
    }
    return n;
  };
  const std::map<std::string, size_t> fixed = {
      {"hub", 1},           {"heartbeat", 1},       {"readiness", 1},      {"grpc-wait", 1},
      {"io", perProcessor}, {"http", perProcessor}, {"accept", 1},         {"http-wait", 1},
      {"session-pipe", 1},  {"pubsub", 1},          {"hub-revalidate", 1}, {"presence-big", 2}};
  for (const auto& [kind, count] : fixed) EXPECT_EQ(ours[kind], count) << kind;
  EXPECT_EQ(ours["hub-auth"], 2u);  // membership queries go in batches
  EXPECT_GE(ours["presence"], 4u);
  for (const auto& [kind, count] : ours)
    EXPECT_EQ(seen(kind), count) << kind << "\n" << p->Output();
  EXPECT_FALSE(libraries.contains("pusherservice")) << p->Output();
  for (const auto& [name, count] : libraries) {
    for (const auto& [kind, n] : ours) {
      EXPECT_FALSE(name == kind || name.starts_with(kind + "-")) << name << " is one of ours";
    }
  }
}

TEST_F(Startup, ServesHealthAndShutsDownInOrder) {
  auto env = goodEnv();
  auto p = start(env);
  ASSERT_TRUE(p->WaitForLine("HTTP server listening", 30s)) << p->Output();
  ASSERT_TRUE(Eventually([&] {
    try {
      return HttpRequest("127.0.0.1", httpPort, "GET", "/health").status == 200;
    } catch (...) {
      return false;
    }
  }));
  auto get = HttpRequest("127.0.0.1", httpPort, "GET", "/health");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(HttpRequest("127.0.0.1", httpPort, "HEAD", "/health").status, 200);
  EXPECT_EQ(HttpRequest("127.0.0.1", httpPort, "POST", "/health").status, 405);
  EXPECT_EQ(HttpRequest("127.0.0.1", httpPort, "GET", "/nothing").status, 404);
  EXPECT_TRUE(p->WaitForLine(" INFO gRPC server listening port=" + std::to_string(grpcPort)));

  // The start-up test left no key behind in either database.
  for (int db : {4, 5}) {
    EXPECT_EQ(redisServer->Command(db, {"DBSIZE"}).integer, db == 5 ? 1 : 0)
        << "database " << db;  // 5 holds this pod's heartbeat key
  }

  p->Signal(SIGTERM);
  p->Signal(SIGTERM);  // a second signal changes nothing
  ASSERT_EQ(p->Wait(30s), std::optional<int>(0)) << p->Output();
  auto lines = p->Lines();
  EXPECT_EQ(p->CountLines(" INFO shutting down..."), 1);
  EXPECT_EQ(p->CountLines(" INFO shutdown complete"), 1);
  EXPECT_EQ(p->CountLines("redis test"), 0);
  EXPECT_EQ(redisServer->Command(5, {"DBSIZE"}).integer, 0);  // heartbeat key removed
}

// Every setting with a default: a bad value ends start-up with one line naming the variable
// and the problem, status 2, before anything is opened; good values start the pod.
TEST_F(Startup, SettingsWithDefaultsAreCheckedFirst) {
  struct Case {
    const char* name;
    std::string value;
    std::string problem;  // empty: a good value
  };
  const std::string port = "a port number from " + range("REDIS_PORT");
  const std::string seconds = "a number of seconds from " + range("DRAIN_SECONDS");
  auto whole = [](std::string_view name) { return "a whole number from " + range(name); };
  const Case cases[] = {
      {"LOG_LEVEL", "verbose", "one of debug, info, warn, error"},
      {"LOG_LEVEL", "WARN", ""},
      {"LOG_FORMAT", "xml", "one of text, json"},
      {"LOG_FORMAT", "json", ""},
      {"PUSHER_HANDSHAKE_PRIORITY", "high", "one of idle, normal"},
      {"PUSHER_HANDSHAKE_PRIORITY", "Normal", ""},
      {"PUSHER_GRPC_PRIORITY", "idle", "one of low, normal"},
      {"PUSHER_GRPC_PRIORITY", "NORMAL", ""},
      {"REDIS_PORT", "0", port},
      {"REDIS_PORT", pastMax("REDIS_PORT"), port},
      {"REDIS_PORT", "6379x", port},
      {"REDIS_PORT", "6379", ""},
      {"DRAIN_SECONDS", "-1", seconds},
      {"DRAIN_SECONDS", "1.2345", seconds},
      {"DRAIN_SECONDS", pastMax("DRAIN_SECONDS"), seconds},
      {"DRAIN_SECONDS", "ten", seconds},
      {"DRAIN_SECONDS", "0.5", ""},
      {"DRAIN_SECONDS", "0", ""},
      {"WS_PING_INTERVAL", "25s", whole("WS_PING_INTERVAL")},
      {"WS_PEER_TIMEOUT", "-1", whole("WS_PEER_TIMEOUT")},
      {"WS_PEER_TIMEOUT", pastMax("WS_PEER_TIMEOUT"), whole("WS_PEER_TIMEOUT")},
      {"HTTP_HEADER_TIMEOUT_SECONDS", "abc", whole("HTTP_HEADER_TIMEOUT_SECONDS")},
      {"HTTP_IDLE_TIMEOUT_SECONDS", "-1", whole("HTTP_IDLE_TIMEOUT_SECONDS")},
      {"SEND_BUFFER_BYTES", "0", whole("SEND_BUFFER_BYTES")},
      {"WRITE_TIMEOUT_SECONDS", "30s", whole("WRITE_TIMEOUT_SECONDS")},
      {"MAX_PAYLOAD_DEPTH", pastMax("MAX_PAYLOAD_DEPTH"), whole("MAX_PAYLOAD_DEPTH")},
      {"MAX_CHANNEL_ID_BYTES", "0", whole("MAX_CHANNEL_ID_BYTES")},
      {"PRESENCE_MAX_IDS", " 5", whole("PRESENCE_MAX_IDS")},
      {"MAX_SUBSCRIPTIONS", "0", whole("MAX_SUBSCRIPTIONS")},
      {"PUSHER_HUB_MAX_INFLIGHT", "0", whole("PUSHER_HUB_MAX_INFLIGHT")},
      {"PUSHER_HUB_MAX_INFLIGHT", pastMax("PUSHER_HUB_MAX_INFLIGHT"),
       whole("PUSHER_HUB_MAX_INFLIGHT")},
      {"PUSHER_HUB_MAX_INFLIGHT", "12k", whole("PUSHER_HUB_MAX_INFLIGHT")},
      {"PUSHER_HUB_MAX_INFLIGHT", "-5", whole("PUSHER_HUB_MAX_INFLIGHT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto env = goodEnv();
    env[c.name] = c.value;
    if (!c.problem.empty()) {
      // The database is not even tried.
      env["CORVEX_POSTGRES_CONNECTION_URL"] = "postgres://postgres@127.0.0.1:1/postgres";
      auto p = start(env);
      ASSERT_EQ(p->Wait(30s), std::optional<int>(2)) << p->Output();
      EXPECT_EQ(p->Output(), "Invalid environment variable " + std::string(c.name) + ": \"" +
                                 c.value + "\" is not " + c.problem + "\n");
      continue;
    }
    auto p = start(env);
    ASSERT_TRUE(Eventually(
        [&] {
          try {
            return HttpRequest("127.0.0.1", httpPort, "GET", "/health").status == 200;
          } catch (...) {
            return false;
          }
        },
        30s))
        << p->Output();
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(0)) << p->Output();
  }
}

TEST_F(Startup, LogLevelAndJsonFormat) {
  {
    auto env = goodEnv();
    env["LOG_LEVEL"] = "debug";
    auto p = start(env);
    ASSERT_TRUE(p->WaitForLine("HTTP server listening", 30s)) << p->Output();
    EXPECT_EQ(p->CountLines(" DEBUG redis test key=value"), 2) << p->Output();
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(0));
  }
  {
    auto env = goodEnv();
    env["LOG_LEVEL"] = "warn";
    auto p = start(env);
    ASSERT_TRUE(Eventually(
        [&] {
          try {
            return HttpRequest("127.0.0.1", httpPort, "GET", "/health").status == 200;
          } catch (...) {
            return false;
          }
        },
        30s));
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(0));
    EXPECT_EQ(p->CountLines(" INFO "), 0) << p->Output();
  }
  {
    auto env = goodEnv();
    env["LOG_FORMAT"] = "json";
    auto p = start(env);
    ASSERT_TRUE(p->WaitForLine("HTTP server listening", 30s)) << p->Output();
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(0));
    const std::regex line(
        R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","level":"(INFO|WARN|ERROR)","msg":"[^"]*"(,"[A-Za-z]+":"([^"\\]|\\.)*")*\})re");
    auto lines = p->Lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(
        p->CountLines(
            R"({"level":"INFO","msg":"successfully connected to database","greeting":"Hello, world!"})"),
        0);  // the time comes first
    EXPECT_EQ(
        p->CountLines(
            R"("level":"INFO","msg":"successfully connected to database","greeting":"Hello, world!"})"),
        1)
        << p->Output();
    EXPECT_EQ(p->CountLines(R"("msg":"HTTP server listening","addr":"0.0.0.0:)" +
                            std::to_string(httpPort) + "\"}"),
              1);
  }
}

// A Redis of its own on another port, with a password: both pooled clients and the pub/sub
// connection authenticate, and the password appears in no line.
TEST_F(Startup, RedisPortAndPassword) {
  const std::string password = "s3cret-pw";
  int port = FreePort();
  Process server({"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port),
                  "--requirepass", password, "--save", "", "--appendonly", "no"},
                 {});
  redis::Options opts;
  opts.addr = "127.0.0.1:" + std::to_string(port);
  opts.password = password;
  redis::Client client(opts);
  ASSERT_TRUE(Eventually(
      [&] { return client.Do(core::Context::Background(), {"PING"}).has_value(); }, 10s));
  auto env = goodEnv();
  env["REDIS_HOST"] = "127.0.0.1";
  env["REDIS_PORT"] = std::to_string(port);
  {
    env["REDIS_PASSWORD"] = "wrong-" + password;
    auto p = start(env);
    ASSERT_EQ(p->Wait(30s), std::optional<int>(2)) << p->Output();
    EXPECT_NE(p->Output().find("WRONGPASS"), std::string::npos) << p->Output();
    EXPECT_EQ(p->Output().find(password), std::string::npos) << p->Output();
  }
  env["REDIS_PASSWORD"] = password;
  env["LOG_LEVEL"] = "debug";
  // The pattern subscriber subscribes at once, so its connection shows that it authenticated
  // (in channels mode the same dial waits for a first member to subscribe anything).
  env["PUSHER_EVENT_SUBSCRIPTIONS"] = "pattern";
  auto p = start(env);
  ASSERT_TRUE(p->WaitForLine("HTTP server listening", 30s)) << p->Output();
  EXPECT_TRUE(Eventually(
      [&] {
        auto list = client.Do(core::Context::Background(), {"CLIENT", "LIST"});
        return list && list->str.find("cmd=psubscribe") != std::string::npos;
      },
      10s));
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(30s), std::optional<int>(0)) << p->Output();
  EXPECT_EQ(p->Output().find(password), std::string::npos) << p->Output();
}

TEST_F(Startup, HelpAndVersionStartNothing) {
  Process h({BinaryPath("pusherservice"), "--help"}, {});
  ASSERT_EQ(h.Wait(10s), std::optional<int>(0));
  for (const auto& s : utils::ServiceSettings()) {
    EXPECT_NE(h.Output().find("| `" + std::string(s.name) + "` |"), std::string::npos) << s.name;
  }
  EXPECT_EQ(h.Output().find("HTTP server"), std::string::npos);
  // At a terminal (script(1) gives it one) the same settings come as plain text.
  Process tty({"/usr/bin/script", "-qec", BinaryPath("pusherservice") + " --help", "/dev/null"},
              {});
  ASSERT_EQ(tty.Wait(10s), std::optional<int>(0));
  EXPECT_EQ(tty.Output().find("| `"), std::string::npos) << tty.Output();
  for (const auto& s : utils::ServiceSettings()) {
    EXPECT_NE(tty.Output().find("\n" + std::string(s.name) + " "), std::string::npos) << s.name;
  }

  Process v({BinaryPath("pusherservice"), "--version"}, {});
  ASSERT_EQ(v.Wait(10s), std::optional<int>(0));
  EXPECT_TRUE(std::regex_match(v.Output(), std::regex("pusherservice [^ \n]+\n"))) << v.Output();

  Process bad({BinaryPath("pusherservice"), "--port=1"}, {});
  ASSERT_EQ(bad.Wait(10s), std::optional<int>(2));
  EXPECT_EQ(bad.Output(), "pusherservice: unknown argument \"--port=1\" (try --help)\n");
}

// The README's settings table is the one --help prints.
TEST(Readme, ListsEverySettingAsHelpDoes) {
  std::ifstream in(std::string(PUSHER_SOURCE_DIR) + "/README.md");
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(readme.find(utils::SettingsTable()), std::string::npos) << utils::SettingsTable();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every log line the pod's code writes is in the README's table, in double quotes: a line
// added without its row is found here. (The session component's own lines are not the pod's.)
TEST(Readme, ListsEveryLogLineThePodWrites) {
  const std::filesystem::path root(PUSHER_SOURCE_DIR);
  const std::string readme = readFile(root / "README.md");
  const std::regex call(R"re((?:log::(?:Debug|Info|Warn|Error)|Refuse)\(\s*"((?:[^"\\]|\\.)+)")re");
  size_t seen = 0;
  for (const char* dir : {"internal", "cmd/pusherservice"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / dir)) {
      const auto& path = entry.path();
      if (path.extension() != ".cpp" || path.string().find("internal/auth/") != std::string::npos) {
        continue;
      }
      const std::string code = readFile(path);
      for (std::sregex_iterator m(code.begin(), code.end(), call), end; m != end; ++m) {
        ++seen;
        const std::string msg = (*m)[1];
        EXPECT_NE(readme.find("\"" + msg + "\""), std::string::npos)
            << path.filename().string() << " logs \"" << msg
            << "\", which the README does not list";
      }
    }
  }
  EXPECT_GT(seen, 20u);
}

// Every label value the metrics code can write is named in the README's metrics table.
TEST(Readme, NamesEveryMetricLabelValue) {
  const std::filesystem::path root(PUSHER_SOURCE_DIR);
  const std::string readme = readFile(root / "README.md");
  const std::string table = readme.substr(readme.find("## Metrics"),
                                          readme.find("## Log lines") - readme.find("## Metrics"));
  std::string code = readFile(root / "internal/metrics/metrics.cpp");
  code += readFile(root / "internal/metrics/metrics.h");
  // The label lists are arrays of quoted names: the refusal reasons, client and server message
  // types, store operations and gRPC methods.
  const std::regex list(
      R"re((?:Names|operations|grpcMethods)\{\{?([^}]*)\}|StoreOps \w+\{\{([^}]*)\}\})re");
  const std::regex name(R"re("([^"]+)")re");
  size_t seen = 0;
  for (std::sregex_iterator l(code.begin(), code.end(), list), end; l != end; ++l) {
    const std::string names = (*l)[1].matched ? (*l)[1].str() : (*l)[2].str();
    for (std::sregex_iterator n(names.begin(), names.end(), name); n != end; ++n) {
      ++seen;
      const std::string value = (*n)[1];
      EXPECT_NE(table.find(value), std::string::npos) << "label value " << value;
    }
  }
  EXPECT_GT(seen, 30u);
}

}  // namespace
