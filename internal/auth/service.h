// The session service: one-time sign-in codes and sessions in Redis (database 4, shared with
// other services of the product). Keeps no state of its own; safe from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/redis/client.h"

namespace ostrel {
class Primary;  // forward declaration of the e-mail dispatch client stub's service
}

namespace auth {

extern const core::Error ErrSessionNotFound;  // "session not found"
extern const core::Error ErrInvalidCode;      // "invalid code"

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
                                                     std::string_view email,
                                                     std::string_view code,
                                                     std::string_view humanId) = 0;
  virtual core::Result<Session> GetSession(const core::Context& ctx, std::string_view token) = 0;
  virtual core::Status ExtendSession(const core::Context& ctx, std::string_view token) = 0;
  virtual core::Status SignOut(const core::Context& ctx, std::string_view token) = 0;
};

}  // namespace auth
