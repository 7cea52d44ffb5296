// The streaming pipeline (pipeline.h) over a Redis Cluster: the same operations, steps and
// chains, with each command of a step routed by its key's slot to a redis::Pipeline of its
// master's own, so every command still goes out pipelined on that node's connection. A step's
// commands for one node are written together, in order; a step whose commands live on several
// nodes is answered when all have replied. MOVED resends at once to the named node (noting the
// slot's owner and refreshing the map in the background); ASK sends ASKING and the command to
// the named node; a command that could not be sent (a node that cannot be reached, TRYAGAIN,
// CLUSTERDOWN), or was lost with its connection and may run twice harmlessly, waits for a map
// refresh and is sent again, within the client's retry window. Operations start, in the order
// submitted, on a thread of the pipeline's own; later steps run on the thread of the node that
// answered last. Commands of one node are written in the order their steps became ready.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/redis/cluster.h"
#include "internal/redis/pipeline.h"

namespace redis {

class ClusterPipeline {
 public:
  using Op = Pipeline::Op;
  using Step = Pipeline::Step;
  using Command = Pipeline::Command;

  explicit ClusterPipeline(std::shared_ptr<ClusterClient> client);
  // Stops every thread; operations not yet finished are dropped unfinished.
  ~ClusterPipeline();
  ClusterPipeline(const ClusterPipeline&) = delete;
  ClusterPipeline& operator=(const ClusterPipeline&) = delete;

  // As Pipeline::Submit: queues `op` behind the unfinished operations of `chain`. Never waits;
  // from any thread.
  void Submit(std::string chain, std::unique_ptr<Op> op);

 private:
  struct Task;  // one operation and the replies its step is owed
  struct Shot;  // one command of a step on its way to a node
  class Forward;
  class Kick;
  struct Chain {
    std::deque<std::shared_ptr<Task>> ops;
    size_t started = 0;
    bool tailDone = false;
  };

  // Asks `t` for its first step and sends it, or finishes it.
  void start(const std::shared_ptr<Task>& t);
  // Sends a step; after a last step, starts the chain's next operation.
  void dispatch(const std::shared_ptr<Task>& t);
  void send(std::vector<Shot> shots, const std::string& addr);
  // Routes shots by the map now and sends them; those without a node wait for a refresh.
  void route(std::vector<Shot> shots);
  void deliver(const Shot& s, Result<Reply> reply);
  // What a node's reply to `s` means: the answer, a redirection, or a retry.
  void handle(Shot s, Result<Reply> reply);
  void answer(const std::shared_ptr<Task>& t);
  void finish(const std::shared_ptr<Task>& t);
  // The chain's first operation that has not begun, marked begun (under mu), or none.
  std::shared_ptr<Task> takeNext(const std::string& chain);
  void park(Shot s);
  void wantRefresh();
  // The background thread: refreshes the map when asked, then resends the parked shots.
  void retryLoop();
  Pipeline* node(const std::string& addr);  // under mu

  std::shared_ptr<ClusterClient> client;

  std::mutex mu;
  bool stopping = false;                                                 // guarded by mu
  std::unordered_map<std::string, Chain> chains;                         // guarded by mu
  std::unordered_map<std::string, std::unique_ptr<Pipeline>> pipelines;  // guarded by mu
  std::condition_variable retryCv;
  std::deque<Shot> parked;            // guarded by mu
  bool refreshWanted = false;         // guarded by mu
  std::unique_ptr<Pipeline> starter;  // runs first steps, in order; never dials
  std::thread retrier;
};

}  // namespace redis
