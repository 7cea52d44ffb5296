/*
 * Adapts the blocking calls of an AuthService to the two callbacks the server takes. Look-ups are
 * posted to a thread pool that the look-up callback keeps alive, while the existence check calls
 * straight through. The service is held as a raw pointer, so it must outlive the server.
 */
#include "tests/support/endpoint.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

namespace testsupport {

namespace {
constexpr int sessionLookupThreads = 4;
}  // namespace

std::unique_ptr<pusher::Server> NewServerOverAuth(pusher::Hub* hub, pusher::RedisBridge* bridge,
                                                  auth::AuthService* authService,
                                                  pusher::ConnLimits connLimits,
                                                  pusher::PresenceLimits presenceLimits) {
  // Look-ups still running when the server goes finish first.
  struct Pool {
    boost::asio::thread_pool threads{sessionLookupThreads};
    ~Pool() { threads.join(); }
  };
  auto pool = std::make_shared<Pool>();
  pusher::SessionLookup lookup = [pool, authService](std::string_view token, auto done) {
    // The task may run after this call has returned, so it owns a copy of the token; done is
    // called on a pool thread.
    boost::asio::post(pool->threads,
                      [authService, token = std::string(token), done = std::move(done)] {
                        done(authService->GetSession(core::Context::Background(), token));
                      });
  };
  pusher::SessionsCheck exist = [authService](const core::Context& ctx,
                                              const std::vector<std::string>& tokens) {
    return authService->SessionsExist(ctx, tokens);
  };
  return pusher::NewServer(hub, bridge, std::move(lookup), std::move(exist), connLimits,
                           presenceLimits);
}

}  // namespace testsupport
