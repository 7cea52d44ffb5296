// The session service: one-time sign-in codes and sessions in Redis (database 4, shared with
// other services of the product). Keeps no state of its own; safe from many threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/redis/client.h"
#include "internal/redis/pipeline.h"
#include "ostrel/ostrel.grpc.pb.h"

namespace auth {

extern const core::Error ErrSessionNotFound;  // "session not found"
extern const core::Error ErrInvalidCode;      // "invalid code"
// RequestSignInCode for an address that has had its share of codes for now.
extern const core::Error ErrTooManyCodeRequests;  // "too many sign-in code requests"

// The stored session record: {"email":...,"human_id":...}.
struct Session {
  std::string Email;
  std::string HumanId;
};

class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual bool IsSystemAdmin(const core::Context& ctx, std::string_view email) = 0;
  virtual core::Status RequestSignInCode(const core::Context& ctx, std::string_view email) = 0;
  virtual core::Result<std::string> VerifySignInCode(const core::Context& ctx,
                                                     std::string_view email, std::string_view code,
                                                     std::string_view humanId) = 0;
  virtual core::Result<Session> GetSession(const core::Context& ctx, std::string_view token) = 0;
  virtual core::Status ExtendSession(const core::Context& ctx, std::string_view token) = 0;
  virtual core::Status SignOut(const core::Context& ctx, std::string_view token) = 0;
  // Whether each token's session is there: true, false, or the store's error. By default one
  // GetSession each; the Redis-backed service asks for all of them in one round trip.
  virtual std::vector<core::Result<bool>> SessionsExist(const core::Context& ctx,
                                                        const std::vector<std::string>& tokens);
};

// Session look-ups for callers that must not wait (the WebSocket endpoint): each token's GET
// goes through a Redis pipeline of this object's own, so that many look-ups share a round
// trip, and its outcome, the same as GetSession's, comes back through a callback. Safe from
// many threads; destroying it drops look-ups not yet answered.
class SessionLookups {
 public:
  using Done = std::function<void(core::Result<Session>)>;
  explicit SessionLookups(std::shared_ptr<redis::Client> redisClient);
  // `done` runs on the pipeline's thread and must not wait.
  void Lookup(std::string_view token, Done done);

 private:
  redis::Pipeline pipeline;
};

// What GetSession makes of the stored record: ErrSessionNotFound when there is none.
core::Result<Session> SessionFromStored(core::Result<std::string> stored);

// The client of the e-mail dispatch service: the generated stub (or a channel's stub in tests).
using EmailClient = ostrel::Primary::StubInterface;

// `ostrelSvc` may be null: the component then serves everything but RequestSignInCode, which
// fails without storing a code. `adminMailDomain` is the domain whose addresses IsSystemAdmin
// accepts (compared in lower case); with none, nobody is a system administrator, which is
// what the push service wants, as it never asks.
std::unique_ptr<AuthService> NewAuthService(std::shared_ptr<redis::Client> redisClient,
                                            std::shared_ptr<EmailClient> ostrelSvc,
                                            std::string_view adminMailDomain = {});

}  // namespace auth
