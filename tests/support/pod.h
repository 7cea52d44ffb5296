// A pusherservice process against test stores, optionally under its own host name (its own
// UTS namespace), with helpers to make sessions and networks directly in the stores.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/stores.h"
#include "tests/support/ws_client.h"

namespace testsupport {

class Pod {
 public:
  // hostName empty: the machine's own host name.
  // `settings`: more environment for the pod, over the defaults. The drain period is 0 unless
  // it names one, so that a stop with clients open stays quick.
  Pod(const RedisServer& redis, const PostgresServer& pg, const std::string& hostName = "",
      const std::map<std::string, std::string>& settings = {});
  ~Pod();

  int HttpPort() const { return httpPort; }
  int GrpcPort() const { return grpcPort; }
  Process& Proc() { return *proc; }
  // Opens a client WebSocket with this token; throws when refused.
  std::unique_ptr<WsClient> Connect(const std::string& token) const;
  // SIGTERM and wait for the exit status.
  std::optional<int> Stop(std::chrono::milliseconds timeout = 30s);
  void Kill();

 private:
  std::unique_ptr<Process> proc;
  int httpPort = 0;
  int grpcPort = 0;
};

// Writes a session record for `humanID` into database 4 and gives its token.
std::string MakeSession(const RedisServer& redis, const std::string& humanID);
// Inserts a network with its admin and gives its id; `members` get member rows.
std::string MakeNetwork(const PostgresServer& pg, const std::string& admin,
                        const std::vector<std::string>& members = {}, bool adminRow = true);

// name + "-" + a number unique within this process: keeps tests sharing stores apart.
std::string UniqueName(const std::string& name);

// Whether this process may make UTS namespaces (two pods need two host names).
bool CanUnshareUts();

// How the pods of this test run hear other pods' events: PUSHER_TEST_EVENT_SUBSCRIPTIONS
// ("channels" unless set), which Pod passes on as PUSHER_EVENT_SUBSCRIPTIONS unless the test
// names its own.
std::string EventSubscriptionsMode();

// A counter or gauge of the pod's /metrics (the sum over its label sets); -1 when absent.
double Metric(const Pod& pod, const std::string& name);

}  // namespace testsupport
