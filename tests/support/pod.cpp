#include "tests/support/pod.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/cluster.h"

namespace testsupport {

Pod::Pod(const RedisServer& redis, const PostgresServer& pg, const std::string& hostName,
         const std::map<std::string, std::string>& settings) {
  // Another test may take a port between its pick and the pod's bind: such a start ends with
  // status 1, and the pod starts again on other ports.
  for (int attempt = 1;; ++attempt) {
    httpPort = FreePort();
    grpcPort = FreePort();
    if (httpPort == grpcPort) continue;
    std::map<std::string, std::string> env = {
        {"PORT", std::to_string(httpPort)},
        {"GRPC_PORT", std::to_string(grpcPort)},
        {"REDIS_HOST", redis.Host()},
        {"CORVEX_POSTGRES_CONNECTION_URL", pg.Url()},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"DRAIN_SECONDS", "0"},
        // Test clients answer pings only while a test reads them, so an idle one in a long
        // test would be taken for a dead peer; the tests of that check set their own bounds.
        {"WS_PING_INTERVAL", "0"},
        {"WS_PEER_TIMEOUT", "0"},
        // Test stores keep nothing across a restart, sessions included; the revalidation
        // tests set their own period.
        {"REVALIDATE_SECONDS", "0"},
        {"PUSHER_EVENT_SUBSCRIPTIONS", EventSubscriptionsMode()},
    };
    if (RedisCluster* cluster = redis.Cluster()) env["REDIS_CLUSTER_NODES"] = cluster->Seeds();
    for (const auto& [k, v] : settings) env[k] = v;
    std::vector<std::string> argv;
    if (hostName.empty()) {
      argv = {BinaryPath("pusherservice")};
    } else {
      argv = {"/usr/bin/unshare", "--uts", "/bin/sh", "-c",
              "hostname " + hostName + " && exec " + BinaryPath("pusherservice")};
    }
    proc = std::make_unique<Process>(argv, env);
    bool healthy = Eventually(
        [&] {
          if (!proc->Running()) return true;
          try {
            return HttpRequest("127.0.0.1", httpPort, "GET", "/health").status == 200;
          } catch (...) {
            return false;
          }
        },
        30s);
    if (healthy && proc->Running()) return;
    bool portTaken = !proc->Running() && proc->Wait(0ms) == std::optional<int>(1) &&
                     proc->Output().find("Address already in use") != std::string::npos;
    if (!portTaken || attempt == 5)
      throw std::runtime_error("pod did not start: " + proc->Output());
  }
}

Pod::~Pod() = default;

std::unique_ptr<WsClient> Pod::Connect(const std::string& token) const {
  return std::make_unique<WsClient>("127.0.0.1", httpPort, "/ws?token=" + token);
}

std::optional<int> Pod::Stop(std::chrono::milliseconds timeout) {
  proc->Signal(SIGTERM);
  return proc->Wait(timeout);
}

void Pod::Kill() {
  proc->Signal(SIGKILL);
  proc->Wait(10s);
}

std::string MakeSession(const RedisServer& redis, const std::string& humanID) {
  static std::atomic<int> counter{0};
  // Any text serves as a token; the endpoint looks it up as it is.
  std::string token = "session_test" + std::to_string(getpid()) + "x" + std::to_string(++counter);
  std::string record =
      "{\"email\":\"" + humanID + "@example.com\",\"human_id\":\"" + humanID + "\"}";
  redis.Command(4, {"SET", token, record, "EX", "3600"});
  return token;
}

std::string MakeNetwork(const PostgresServer& pg, const std::string& admin,
                        const std::vector<std::string>& members, bool adminRow) {
  static std::atomic<int> counter{0};
  std::string id = "net_test" + std::to_string(getpid()) + "x" + std::to_string(++counter);
  std::string sql = "INSERT INTO networks (id, name, admin_human_id) VALUES ('" + id +
                    "', 'test', '" + admin + "');";
  std::vector<std::string> rows = members;
  if (adminRow) rows.push_back(admin);
  for (auto& m : rows) {
    sql += "INSERT INTO network_members (network_id, human_id) VALUES ('" + id + "', '" + m + "');";
  }
  pg.Sql(sql);
  return id;
}

std::string UniqueName(const std::string& name) {
  static std::atomic<int> n{0};
  return name + "-" + std::to_string(++n);
}

std::string EventSubscriptionsMode() {
  const char* mode = std::getenv("PUSHER_TEST_EVENT_SUBSCRIPTIONS");
  return mode != nullptr && *mode != '\0' ? mode : "channels";
}

double Metric(const Pod& pod, const std::string& name) {
  auto body = HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/metrics").body;
  double sum = -1;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    if (line[name.size()] != ' ' && line[name.size()] != '{') continue;
    sum = std::max(sum, 0.0) + std::stod(std::string(line.substr(line.rfind(' ') + 1)));
  }
  return sum;
}

bool CanUnshareUts() {
  return std::system("/usr/bin/unshare --uts /bin/true >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
