// Redis work for callers that must not wait for it (the hub): operations that are sequences of
// commands, each chosen from the replies before it, run on one thread of the pipeline's own.
// Commands stream over one connection of the pipeline's own: a step is written as soon as it
// is ready, without waiting for the replies to the steps before it, and the replies come back
// in the order written, so many operations share the connection and none waits for another's
// round trip. A step is one or more commands that the operation sends together because none
// depends on another's reply. Operations queued under one chain key run one after another in
// the order they were queued: the next one's first step is written once the one before has
// written its last (Redis runs one connection's commands in order). Operations without a key
// start at once. Commands are written in the order their steps became ready, so two operations
// queued in some order never have their commands reordered on the wire.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/core/owner.h"
#include "internal/core/threads.h"
#include "internal/redis/client.h"

namespace redis {

class Pipeline {
 public:
  using Command = std::vector<std::string>;
  // What an operation sends next: its commands, in order, and whether this is its last step
  // whatever the replies say (only then may the chain's next operation follow at once).
  struct Step {
    std::vector<Command> cmds;
    bool last = false;
  };
  // One operation. Next is called on the pipeline's thread: first with no replies, then with
  // the replies to the step it returned last, one per command. It returns the next step, or
  // nothing once the operation is finished (it has then run whatever it owes its caller). After
  // a step marked last it must return nothing.
  class Op {
   public:
    virtual ~Op() = default;
    virtual std::optional<Step> Next(std::vector<Result<Reply>> replies) = 0;
  };

  // Its thread is named and counted as `role` says.
  explicit Pipeline(std::shared_ptr<Client> client,
                    const core::ThreadRole& role = {"redis-pipe", "a Redis pipeline",
                                                    "its connection and its chains",
                                                    "streamed commands"});
  // Stops the thread; operations not yet finished are dropped unfinished.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Queues `op` behind the operations of `chain` that are not finished (an empty chain: none).
  // Never waits; from any thread.
  void Submit(std::string chain, std::unique_ptr<Op> op);

 private:
  struct Running {
    std::string chain;
    Op* op;
    std::unique_ptr<Op> owned;  // free-standing operations; chained ones live in `chains`
    Step step;
  };
  // A chain's operations in order; the first `started` of them have begun, and `tailDone`
  // says whether the newest of those has written its last step.
  struct Chain {
    std::deque<std::unique_ptr<Op>> ops;
    size_t started = 0;
    bool tailDone = false;
  };
  using Ready = std::deque<Running>;
  class Loop;  // the thread's own state and the steps of its rounds (pipeline.cpp)
  void run();
  // Asks `r` for its first step, or finishes it; appends what is ready to `ready`.
  void start(Running r, Ready& ready);
  // Queues `r` with its step; after a last step, starts the chain's next operation.
  void schedule(Running r, Ready& ready);
  // Gives `r` the replies to its step and queues what follows.
  void answer(Running r, std::vector<Result<Reply>> replies, Ready& ready);
  void finish(const Running& r, Ready& ready);
  // Starts the chain's first operation that has not begun, if any.
  void startNext(const std::string& chain, Ready& ready);

  std::shared_ptr<Client> client;

  std::mutex mu;
  std::vector<std::pair<std::string, std::unique_ptr<Op>>> incoming;  // guarded by mu
  bool stopping = false;                                              // guarded by mu
  int wakeFd;  // an eventfd: the thread sleeps in poll on it and on the connection

  // The pipeline thread's own.
  core::ThreadOwner owner;
  std::unordered_map<std::string, Chain> chains;
  std::thread thread;
};

}  // namespace redis
