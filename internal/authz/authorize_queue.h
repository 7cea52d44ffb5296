// Subscribes waiting for their membership check, decided in batches: a free worker takes every
// request waiting (up to a limit) into one query and hands all their outcomes back at once.
// Authorize is called from any thread (the hub's); the workers are the queue's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/authz/authorizer.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace pusher {

class AuthorizeQueue {
 public:
  // A request's outcome, as Authorizer::Authorize would give it.
  using Done = std::function<void(const core::Status&)>;
  // Runs a batch's callbacks, all of them in the one task it is given, where the caller wants
  // them run (the hub hands it to its own thread): one wake-up per batch, not per request.
  using Deliver = std::function<void(std::function<void()>)>;

  // Two workers keep PostgreSQL busy under any load, and one slow query does not hold up the
  // next subscribes. `ctx` is read at each batch and must outlive the queue.
  AuthorizeQueue(Authorizer* authorizer, Deliver deliver, const core::Context* ctx,
                 unsigned workers = 2, size_t batchLimit = 512);
  // Decides what is still queued (its callers wait for an answer), then joins the workers.
  ~AuthorizeQueue();
  AuthorizeQueue(const AuthorizeQueue&) = delete;
  AuthorizeQueue& operator=(const AuthorizeQueue&) = delete;

  // Queues one subscribe; never waits for a query. `done` runs inside a task given to Deliver.
  void Authorize(std::string channelID, std::string humanID, Done done);

 private:
  struct pending {
    AuthorizeRequest req;
    Done done;
  };
  void work();  // a worker's loop, until the queue goes and nothing is pending

  Authorizer* const authorizer;
  const Deliver deliver;
  const core::Context* const ctx;
  const size_t batchLimit;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<pending> queued;  // guarded by mu
  bool stopping = false;       // guarded by mu
  std::vector<std::thread> workers;
};

}  // namespace pusher
