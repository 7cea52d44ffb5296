// The one implementation of AuthService, exposed for the operator tool (which creates sessions
// directly) and for tests. Holds only its two clients; safe from many threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/service.h"

namespace auth {

inline constexpr std::chrono::seconds codeExpiry{15 * 60};
inline constexpr std::chrono::seconds sessionExpiry{15 * 24 * 3600};
inline constexpr std::chrono::seconds extendSessionThreshold{3 * 24 * 3600};
inline constexpr size_t signInCodeLength = 4;

// A code is removed after this many wrong guesses, so a 4-digit code cannot be brute-forced
// within its lifetime.
inline constexpr int64_t maxCodeAttempts = 5;

// At most this many codes per address in one window: each new code brings a fresh allowance
// of maxCodeAttempts, which would otherwise let the attempt limit be walked around.
inline constexpr int64_t maxCodeRequests = 5;
inline constexpr std::chrono::seconds codeRequestWindow{15 * 60};

// At most this many failed verifications per address in one window, across all its codes:
// without it, 5 codes of 5 attempts every 15 minutes still win a 4-digit code within days.
// Past it every verification is refused, the right code included, until the window passes. A
// successful sign-in does not give the allowance back: that would hand a guesser who waits
// for the owner's next sign-in a fresh one.
inline constexpr int64_t maxFailedVerifications = 20;
inline constexpr std::chrono::seconds failedVerificationWindow{24 * 3600};

// The Redis key that counts the code requests for a normalized address in the current window.
std::string CodeRequestsKey(std::string_view normalizedEmail);

// The Redis key that counts the failed verifications of a normalized address in the current
// window.
std::string FailedVerificationsKey(std::string_view normalizedEmail);

// The Redis key that counts the attempts at the code of a normalized address. An address has
// no unquoted ":" before its "@" and a session token has none at all, so this key can be
// neither.
std::string CodeAttemptsKey(std::string_view normalizedEmail);

class authServiceImpl final : public AuthService {
 public:
  authServiceImpl(std::shared_ptr<redis::Client> redisClient,
                  std::shared_ptr<EmailClient> ostrelSvc, std::string_view adminMailDomain);

  bool IsSystemAdmin(const core::Context& ctx, std::string_view email) override;
  core::Status RequestSignInCode(const core::Context& ctx, std::string_view email) override;
  core::Result<std::string> VerifySignInCode(const core::Context& ctx, std::string_view email,
                                             std::string_view code,
                                             std::string_view humanId) override;
  core::Result<Session> GetSession(const core::Context& ctx, std::string_view token) override;
  std::vector<core::Result<bool>> SessionsExist(const core::Context& ctx,
                                                const std::vector<std::string>& tokens) override;
  core::Status ExtendSession(const core::Context& ctx, std::string_view token) override;
  core::Status SignOut(const core::Context& ctx, std::string_view token) override;

  // Stores a new session for the address and human id; gives its token.
  core::Result<std::string> createSession(const core::Context& ctx, std::string_view email,
                                          std::string_view humanId);

 private:
  core::Status shootEmail(const core::Context& ctx, const ostrel::ShootEmailRequest& request);

  std::shared_ptr<redis::Client> redisClient;
  std::shared_ptr<EmailClient> ostrelSvc;
  std::string adminMailDomain;  // lower case
};

// The stored form of a session: {"email":...,"human_id":...}.
core::Result<std::string> EncodeSession(const Session& s);
core::Result<Session> DecodeSession(std::string_view json);

}  // namespace auth
