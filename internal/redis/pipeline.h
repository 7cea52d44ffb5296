// Redis work for callers that must not wait for it (the hub): operations that are sequences of
// commands, each chosen from the replies before it, run on one thread of the pipeline's own.
// Every round trip carries the next command of every operation in progress, written together
// on one pooled connection, so many operations share each round trip. Operations queued under
// one chain key run one after another in the order they were queued; operations without a key
// start at once. Commands are written in the order their operations became ready, so two
// operations queued in some order never have their commands reordered on the wire.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/redis/client.h"

namespace redis {

class Pipeline {
 public:
  // One operation. Next is called on the pipeline's thread: first with nothing, then with the
  // reply to the command it returned last. It returns the next command, or nothing once the
  // operation is finished (it has then run whatever it owes its caller).
  class Op {
   public:
    virtual ~Op() = default;
    virtual std::optional<std::vector<std::string>> Next(std::optional<Result<Reply>> reply) = 0;
  };

  explicit Pipeline(std::shared_ptr<Client> client);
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
    std::vector<std::string> cmd;
  };
  void run();
  // Asks `r` for its first command, or finishes it and starts its chain's next; appends what is
  // ready to `ready`.
  void start(Running r, std::vector<Running>& ready);
  void finish(const Running& r, std::vector<Running>& ready);

  std::shared_ptr<Client> client;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::unique_ptr<Op>>> incoming;  // guarded by mu
  bool stopping = false;                                              // guarded by mu

  // The pipeline thread's own: each chain's operations, the head being the one in progress.
  std::unordered_map<std::string, std::deque<std::unique_ptr<Op>>> chains;
  std::thread thread;
};

}  // namespace redis
