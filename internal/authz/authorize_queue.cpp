/*
 * Gathers single membership requests into batches and has worker threads decide them. Callers
 * append to one deque under a mutex; a worker cuts a run off its front, asks the authorizer with
 * the mutex released, and passes the outcomes on as one task.
 */
#include "internal/authz/authorize_queue.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "internal/core/threads.h"

namespace pusher {

AuthorizeQueue::AuthorizeQueue(Authorizer* authorizer, Deliver deliver, const core::Context* ctx,
                               unsigned workerCount, size_t batchLimit)
    : authorizer(authorizer),
      deliver(std::move(deliver)),
      ctx(ctx),
      batchLimit(std::max<size_t>(1, batchLimit)) {
  // Started in the body, once the mutex, condition variable and deque exist, because work() uses
  // them straight away.
  for (unsigned i = 0; i < std::max(1u, workerCount); ++i) {
    workers.push_back(core::Threads::Start(
        {"hub-auth", "the hub", "a PostgreSQL connection of the pool while it asks",
         "subscribes' membership queries, in batches"},
        [this] { work(); }, static_cast<int>(i)));
  }
}

AuthorizeQueue::~AuthorizeQueue() {
  {
    // Set under the lock, so a worker between testing the condition and sleeping cannot miss the
    // wake-up.
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
}

void AuthorizeQueue::Authorize(std::string channelID, std::string humanID, Done done) {
  {
    std::lock_guard lock(mu);
    queued.push_back({{std::move(channelID), std::move(humanID)}, std::move(done)});
  }
  // A free worker takes it with whatever else waits; a busy one takes them all next.
  cv.notify_one();
}

void AuthorizeQueue::work() {
  std::unique_lock lock(mu);
  while (true) {
    cv.wait(lock, [&] { return stopping || !queued.empty(); });
    // True only when stopping, so shutdown drains first: 600 waiting with a limit of 512 go as
    // 512, then 88.
    if (queued.empty()) return;
    const auto n = static_cast<std::ptrdiff_t>(std::min(queued.size(), batchLimit));
    std::vector<pending> batch(std::make_move_iterator(queued.begin()),
                               std::make_move_iterator(queued.begin() + n));
    queued.erase(queued.begin(), queued.begin() + n);
    lock.unlock();
    std::vector<AuthorizeRequest> asked;
    asked.reserve(batch.size());
    for (auto& p : batch) asked.push_back(std::move(p.req));
    auto outcomes =
        std::make_shared<std::vector<core::Status>>(authorizer->AuthorizeAll(*ctx, asked));
    // Shared pointers keep the task copyable, as std::function requires, and the data alive after
    // this loop moves on.
    auto dones = std::make_shared<std::vector<pending>>(std::move(batch));
    deliver([dones, outcomes] {
      for (size_t i = 0; i < dones->size(); ++i) (*dones)[i].done((*outcomes)[i]);
    });
    lock.lock();
  }
}

}  // namespace pusher
