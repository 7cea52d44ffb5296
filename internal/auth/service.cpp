/*
 * Signs users in with one-time codes sent by e-mail and keeps the resulting sessions in Redis.
 * RequestSignInCode stores a code under the normalized address and mails it. VerifySignInCode
 * checks a code against that entry and, on a match, stores a JSON session under a new token, which
 * the caller then uses for look-ups, extension and sign-out. Codes, counters and sessions share
 * one Redis client, and counters are raised before the work they limit. GetSession and the
 * pipelined SessionLookups read stored records through the same function, so both report a missing
 * session alike.
 */
#include "internal/auth/service.h"

#include <grpcpp/grpcpp.h>

#include <boost/json.hpp>

#include "internal/auth/service_impl.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/typeid/typeid.h"
#include "internal/utils/emails.h"
#include "internal/utils/random_generator.h"

namespace auth {

const core::Error ErrSessionNotFound("session not found");
// Returned alike for a code that is absent, wrong or out of attempts, so the caller cannot tell
// these cases apart.
const core::Error ErrInvalidCode("invalid code");
const core::Error ErrTooManyCodeRequests("too many sign-in code requests");

namespace {

constexpr std::string_view signInSubject = "Sign In - Your One-Time Code for Tandrel.corvex";

std::string signInBody(std::string_view code) {
  std::string body = "Here is your one-time code for signing into Tandrel: ";
  body.append(code);
  body.append("\n\nPlease do not share this with anyone.\n\nBest, \nTandrel Team");
  return body;
}

// Steps through the text one decoded rune at a time and stops at the first sequence DecodeRune
// reports as negative. An empty string is valid.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size;
    if (core::DecodeRune(s, i, size) < 0) return false;
    i += size;
  }
  return true;
}

// Builds the error text from a table indexed by the numeric gRPC status code, so the order of the
// names must follow that numbering: code 14 gives "Unavailable". A code past the end of the table,
// such as 17, is printed as its number.
std::string grpcFailure(const grpc::Status& st) {
  static constexpr const char* names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto code = static_cast<size_t>(st.error_code());
  std::string name = code < std::size(names) ? names[code] : std::to_string(code);
  return "rpc error: code = " + name + " desc = " + st.error_message();
}

// Adds one to the sign-in counter under `key`. A counter this call made expires after
// `window`, which thus runs from the first count in it; NX leaves the lifetime of a counter
// that was already there alone. `what` names the counter in the log lines.
core::Result<int64_t> countInWindow(const core::Context& ctx, redis::Client& redis,
                                    const std::string& key, std::chrono::seconds window,
                                    std::string_view what) {
  auto n = redis.Incr(ctx, key);
  if (!n) {
    core::log::Error("error counting sign-in " + std::string(what) + " in redis",
                     {{"error", n.error()}});
    return n;
  }
  // Only the count that reaches 1 sets a lifetime. A counter preset to "0", as RequestSignInCode
  // does for attempts, also reaches 1 here, and NX then keeps the lifetime it was stored with. A
  // failed EXPIRE is logged and the count is still returned, so the caller can apply its limit.
  if (*n == 1) {
    auto secs = std::to_string(window.count());
    if (auto r = redis.Do(ctx, {"EXPIRE", key, secs, "NX"}); !r) {
      core::log::Error("error expiring sign-in " + std::string(what) + " in redis",
                       {{"error", r.error()}});
    }
  }
  return n;
}

}  // namespace

// The code itself is stored under the bare normalized address, so the prefixes of this key and the
// two below keep the counters apart from it and from each other. Callers must pass the normalized
// form, or spellings of one address would be counted separately.
std::string CodeRequestsKey(std::string_view normalizedEmail) {
  return "signin-requests:" + std::string(normalizedEmail);
}

// Counts failures for the address across codes: requesting a new code resets the attempts counter
// but not this one.
std::string FailedVerificationsKey(std::string_view normalizedEmail) {
  return "signin-failures:" + std::string(normalizedEmail);
}

std::string CodeAttemptsKey(std::string_view normalizedEmail) {
  return "signin-attempts:" + std::string(normalizedEmail);
}

// The member names written here must match those DecodeSession looks for. An empty human id is
// stored as an empty string, not left out.
core::Result<std::string> EncodeSession(const Session& s) {
  // Boost.JSON copies bytes through unchecked; a record that other services cannot parse
  // must not be stored.
  if (!validUTF8(s.Email)) return core::Fail("email is not valid UTF-8");
  if (!validUTF8(s.HumanId)) return core::Fail("human id is not valid UTF-8");
  boost::json::object obj;
  obj["email"] = s.Email;
  obj["human_id"] = s.HumanId;
  return boost::json::serialize(obj);
}

// Reads a stored record leniently as to its members: unknown ones are skipped and absent ones
// leave their field empty. A known member that is not a string, null included, fails the whole
// record, as does JSON that is not an object. Parse errors arrive through the error code instead
// of an exception.
core::Result<Session> DecodeSession(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return core::Fail(ec.message());
  if (!v.is_object()) return core::Fail("stored session is not a JSON object");
  Session s;
  for (const auto& [key, member] : v.as_object()) {
    std::string* field = key == "email" ? &s.Email : key == "human_id" ? &s.HumanId : nullptr;
    if (field == nullptr) continue;
    if (!member.is_string()) {
      return core::Fail("stored session member " + core::Quote(key) + " is not a string");
    }
    *field = std::string(member.as_string());
  }
  return s;
}

authServiceImpl::authServiceImpl(std::shared_ptr<redis::Client> redisClient,
                                 std::shared_ptr<EmailClient> ostrelSvc,
                                 std::string_view adminMailDomain)
    : redisClient(std::move(redisClient)),
      ostrelSvc(std::move(ostrelSvc)),
      adminMailDomain(utils::ToLower(adminMailDomain)) {}

// The Redis client must not be null, since the methods use it unchecked. The e-mail client may be
// null; then RequestSignInCode fails, while verification and session calls still work.
std::unique_ptr<AuthService> NewAuthService(std::shared_ptr<redis::Client> redisClient,
                                            std::shared_ptr<EmailClient> ostrelSvc,
                                            std::string_view adminMailDomain) {
  return std::make_unique<authServiceImpl>(std::move(redisClient), std::move(ostrelSvc),
                                           adminMailDomain);
}

bool authServiceImpl::IsSystemAdmin(const core::Context&, std::string_view email) {
  auto normalized = utils::NormalizeEmail(email);
  if (!normalized) {
    core::log::Error("problem validating email", {{"error", normalized.error()}});
    return false;
  }
  // With no domain configured the suffix would be a bare "@", so the answer is settled here and
  // nobody is an admin.
  if (adminMailDomain.empty()) return false;
  std::string suffix = "@" + adminMailDomain;
  return normalized->ends_with(suffix);
}

// Checks input and the e-mail client first, then counts the request, stores the code, resets its
// attempts and sends the mail last, so that a code is in place before its owner can read it. If
// sending fails, the stored code and the request count remain.
core::Status authServiceImpl::RequestSignInCode(const core::Context& ctx, std::string_view email) {
  if (email.empty()) return core::Fail("email is required");
  auto code = utils::RandomStringNumbers(signInCodeLength);
  if (!code) return core::Fail(code.error(), "error generating sign-in code");
  auto normalized = utils::NormalizeEmail(email);
  if (!normalized) return core::Fail("email is not valid");
  // Without a way to deliver it, a stored code could only be guessed.
  if (!ostrelSvc) return core::Fail("cannot send sign-in codes: no e-mail client configured");

  // Counted before anything is stored; the window runs from the first request in it, so a
  // flood of requests does not move it on.
  const std::string requestsKey = CodeRequestsKey(*normalized);
  auto requests = countInWindow(ctx, *redisClient, requestsKey, codeRequestWindow, "code requests");
  if (!requests) return core::Fail(requests.error(), "error storing sign-in code");
  // The limit itself is still allowed: with a maximum of 3, the third request passes and the
  // fourth is refused. A refused request leaves an earlier code and its attempts untouched.
  if (*requests > maxCodeRequests) return core::Fail(ErrTooManyCodeRequests);

  if (auto st = redisClient->Set(ctx, *normalized, *code, codeExpiry); !st) {
    core::log::Error("error setting code in redis", {{"error", st.error()}});
    return core::Fail(st.error(), "error storing sign-in code");
  }
  // A new code starts with a fresh allowance of attempts, expiring together with it.
  if (auto st = redisClient->Set(ctx, CodeAttemptsKey(*normalized), "0", codeExpiry); !st) {
    core::log::Error("error resetting sign-in attempts in redis", {{"error", st.error()}});
    return core::Fail(st.error(), "error storing sign-in code");
  }

  ostrel::ShootEmailRequest request;
  request.add_to_emails(*normalized);
  request.set_subject(std::string(signInSubject));
  request.mutable_simple_text_data()->set_message(signInBody(*code));
  if (auto st = shootEmail(ctx, request); !st) {
    return core::Fail(st.error(), "an error occurred while sending the email");
  }
  core::log::Info("sent sign in code", {{"email", *normalized}});
  return {};
}

// Makes one blocking gRPC call bound to the context: its deadline becomes the call's deadline, and
// cancelling it cancels the call. A context that has already ended fails before anything is sent.
core::Status authServiceImpl::shootEmail(const core::Context& ctx,
                                         const ostrel::ShootEmailRequest& request) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  // Shared with the cancel hook, which may still be running when the call has returned.
  auto call = std::make_shared<grpc::ClientContext>();
  // The two clocks may have different starting points, so only the time remaining is carried over:
  // a deadline 3 seconds ahead on core::Clock becomes system time plus 3 seconds.
  if (auto deadline = ctx.Deadline()) {
    call->set_deadline(std::chrono::system_clock::now() + (*deadline - core::Clock::now()));
  }
  core::CancelHook hook(ctx, [call] { call->TryCancel(); });
  ostrel::ShootEmailResponse response;
  grpc::Status st = ostrelSvc->ShootEmail(call.get(), request, &response);
  if (!st.ok()) {
    // When the context has ended, its own error is reported as the cause, with the gRPC text
    // added, so callers can recognise a cancellation or timeout.
    if (auto err = ctx.Err()) return core::Fail(*err, grpcFailure(st));
    return core::Fail(grpcFailure(st));
  }
  return {};
}

// Reads the stored code, passes two counters, compares, then clears up and creates the session.
// The failures counter limits guesses per address across codes, the attempts counter limits them
// per code. A Redis error while reading or counting ends the call before the comparison.
core::Result<std::string> authServiceImpl::VerifySignInCode(const core::Context& ctx,
                                                            std::string_view email,
                                                            std::string_view code,
                                                            std::string_view humanId) {
  auto normalized = utils::NormalizeEmail(email);
  if (!normalized) return core::Fail(normalized.error(), "invalid email");

  auto stored = redisClient->Get(ctx, *normalized);
  if (!stored) {
    // With no code stored there is nothing to guess, so the call ends here without raising either
    // counter.
    if (stored.error().Is(redis::ErrNil)) return core::Fail(ErrInvalidCode);
    core::log::Error("error getting code from redis", {{"error", stored.error()}});
    return core::Fail(stored.error(), "error verifying code");
  }

  // Counted as a failure before the comparison, as the attempts are, so that parallel guesses
  // cannot overrun the bound; a match takes its count back.
  std::string failuresKey = FailedVerificationsKey(*normalized);
  auto failures =
      countInWindow(ctx, *redisClient, failuresKey, failedVerificationWindow, "failures");
  if (!failures) return core::Fail(failures.error(), "error verifying code");
  // Past this limit even the right code is refused until the window ends, and the attempts counter
  // is not raised.
  if (*failures > maxFailedVerifications) {
    // Refused calls keep raising the counter, so testing for the first value past the limit logs
    // one warning instead of one per call: with a limit of 10, only the eleventh count logs.
    if (*failures == maxFailedVerifications + 1) {
      core::log::Warn("sign-in verification refused: too many failed attempts",
                      {{"email", *normalized}});
    }
    return core::Fail(ErrInvalidCode);
  }

  // Every attempt is counted before the comparison, so even a burst of parallel guesses
  // gets at most maxCodeAttempts comparisons per code.
  std::string attemptsKey = CodeAttemptsKey(*normalized);
  // A counter this call creates (the code was stored without one) still expires with it.
  auto attempts = countInWindow(ctx, *redisClient, attemptsKey, codeExpiry, "attempts");
  if (!attempts) return core::Fail(attempts.error(), "error verifying code");

  // Deleting the code makes later calls find none and get ErrInvalidCode. A failed delete is only
  // logged and does not change the caller's result.
  auto removeCode = [&] {
    if (auto del = redisClient->Del(ctx, *normalized); !del) {
      core::log::Error("error deleting code from redis", {{"error", del.error()}});
    }
  };
  // With a maximum of 3, a wrong first or second attempt leaves the code in place, a wrong third
  // removes it, and a right third still signs in. A fourth count can come from a parallel call
  // that read the code before its removal; it is refused even if the code matches.
  if (*attempts > maxCodeAttempts || *stored != code) {
    if (*attempts >= maxCodeAttempts) removeCode();
    return core::Fail(ErrInvalidCode);
  }

  // Takes back the count made above, so successful sign-ins do not use up the failure allowance.
  // If this fails, the sign-in still goes on.
  if (auto r = redisClient->Do(ctx, {"DECR", failuresKey}); !r) {
    core::log::Error("error counting sign-in failures in redis", {{"error", r.error()}});
  }
  removeCode();
  if (auto del = redisClient->Del(ctx, attemptsKey); !del) {
    core::log::Error("error deleting sign-in attempts from redis", {{"error", del.error()}});
  }
  return createSession(ctx, *normalized, humanId);
}

// Stores the session under the token's text form and returns that same text, which later calls use
// directly as the Redis key. VerifySignInCode removes the code before calling this, so after a
// failure here the user needs a new one.
core::Result<std::string> authServiceImpl::createSession(const core::Context& ctx,
                                                         std::string_view email,
                                                         std::string_view humanId) {
  auto normalized = utils::NormalizeEmail(email);
  if (!normalized) return core::Fail(normalized.error(), "invalid email");
  auto token = tid::sessionToken::Generate();
  if (!token) return core::Fail(token.error(), "error generating session token");
  auto json = EncodeSession(Session{*normalized, std::string(humanId)});
  if (!json) return core::Fail(json.error(), "error marshaling session");
  std::string key = token->String();
  if (auto st = redisClient->Set(ctx, key, *json, sessionExpiry); !st) {
    return core::Fail(st.error(), "error storing session");
  }
  return key;
}

// Turns a missing key into ErrSessionNotFound and keeps other failures, undecodable records among
// them, as different errors. SessionsExist relies on this difference to tell "no" from "unknown".
core::Result<Session> SessionFromStored(core::Result<std::string> stored) {
  if (!stored) {
    if (stored.error().Is(redis::ErrNil)) return core::Fail(ErrSessionNotFound);
    return core::Fail(stored.error(), "error getting session");
  }
  auto session = DecodeSession(*stored);
  if (!session) return core::Fail(session.error(), "error decoding session");
  return *session;
}

core::Result<Session> authServiceImpl::GetSession(const core::Context& ctx,
                                                  std::string_view token) {
  return SessionFromStored(redisClient->Get(ctx, token));
}

namespace {

// One look-up: the GET of the token, then the same reading of its reply as GetSession's.
class LookupOp : public redis::Pipeline::Op {
 public:
  LookupOp(std::string token, SessionLookups::Done done)
      : token(std::move(token)), done(std::move(done)) {}
  // Runs in two phases, told apart by whether replies are present. The first call, with none,
  // hands over the GET and moves the token out, so it can happen only once per operation. The next
  // call passes the reply's result to the callback and returns nothing, which ends the operation.
  std::optional<redis::Pipeline::Step> Next(std::vector<core::Result<redis::Reply>> r) override {
    if (r.empty()) return redis::Pipeline::Step{{{"GET", std::move(token)}}, true};
    done(SessionFromStored(redis::StringReply(std::move(r[0]), "GET")));
    return std::nullopt;
  }

 private:
  std::string token;
  SessionLookups::Done done;
};

}  // namespace

SessionLookups::SessionLookups(std::shared_ptr<redis::Client> redisClient)
    : pipeline(std::move(redisClient), {"session-pipe", "the session look-ups",
                                        "its connection to database 4", "upgrades' session GETs"}) {
}

// Delivers the result through the callback, not a return value. The token is copied into the
// operation, so the caller's text need not outlive this call.
void SessionLookups::Lookup(std::string_view token, Done done) {
  pipeline.Submit("", std::make_unique<LookupOp>(std::string(token), std::move(done)));
}

// The general version, built on GetSession with one look-up per token. Results keep the order of
// the tokens, and a failed look-up fills only its own place while the rest go on.
std::vector<core::Result<bool>> AuthService::SessionsExist(const core::Context& ctx,
                                                           const std::vector<std::string>& tokens) {
  std::vector<core::Result<bool>> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) {
    auto session = GetSession(ctx, token);
    if (session) {
      out.emplace_back(true);
    } else if (core::Is(session.error(), ErrSessionNotFound)) {
      out.emplace_back(false);
    } else {
      out.emplace_back(core::Fail(session.error()));
    }
  }
  return out;
}

// Sends the look-ups as one batch instead of one GET each. EXISTS tests only the key, so the
// records are neither fetched nor decoded. Results are matched to tokens by position, so Batch
// must return its replies in command order.
std::vector<core::Result<bool>> authServiceImpl::SessionsExist(
    const core::Context& ctx, const std::vector<std::string>& tokens) {
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(tokens.size());
  for (const auto& token : tokens) cmds.push_back({"EXISTS", token});
  std::vector<core::Result<bool>> out;
  out.reserve(tokens.size());
  for (auto& reply : redisClient->Batch(ctx, cmds)) {
    auto n = redis::IntegerReply(std::move(reply), "EXISTS");
    if (n) {
      out.emplace_back(*n > 0);
    } else {
      out.emplace_back(core::Fail(n.error(), "error getting session"));
    }
  }
  return out;
}

core::Status authServiceImpl::ExtendSession(const core::Context& ctx, std::string_view token) {
  auto ttl = redisClient->Ttl(ctx, token);
  if (!ttl) return core::Fail(ttl.error(), "error checking session TTL");
  // Redis reports a missing key as -2 and a key without expiry as -1, so both end up as not found.
  if (*ttl < 0) return core::Fail(ErrSessionNotFound);
  // Renews only when little time is left, which spares a write on most calls for a fresh session.
  // With a threshold of 100, a remaining 99 is reset to the full sessionExpiry and a remaining 100
  // is left alone.
  if (*ttl < extendSessionThreshold.count()) {
    if (auto r = redisClient->Expire(ctx, token, sessionExpiry); !r) {
      return core::Fail(r.error(), "error extending session");
    }
  }
  return {};
}

// Redis answers the deletion of an absent key with 0, not an error, so signing out twice succeeds.
core::Status authServiceImpl::SignOut(const core::Context& ctx, std::string_view token) {
  if (auto r = redisClient->Del(ctx, token); !r) {
    return core::Fail(r.error(), "error deleting session");
  }
  return {};
}

}  // namespace auth
