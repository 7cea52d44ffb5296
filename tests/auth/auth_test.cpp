/*
 * Tests sign-in codes and sessions against a Redis test server and a gRPC mail service on
 * loopback. The AuthTest suite starts both once, and each of its tests begins with a flushed
 * store, an empty mail record and a new service object. Calls go through the service, while raw
 * Redis commands look at what it stored, shorten expiries or plant records; codes are read back
 * from the recorded mails. The AuthStoreDown tests run their own Redis servers, to see how a dead
 * store and a cancelled context come out as errors.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "internal/auth/service.h"
#include "internal/auth/service_impl.h"
#include "internal/core/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/stores.h"

namespace {

using core::Context;
using testsupport::RedisServer;

// The e-mail dispatch service as a real gRPC server on loopback that records what it is asked.
class FakeDispatch final : public ostrel::Primary::Service {
 public:
  grpc::Status ShootEmail(grpc::ServerContext*, const ostrel::ShootEmailRequest* req,
                          ostrel::ShootEmailResponse*) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a refused mail counts as well;
    // FailedDeliveryKeepsTheStoredCode relies on that. gRPC calls this on its own threads, hence
    // the lock.
    requests.push_back(*req);
    if (fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "relay down");
    return grpc::Status::OK;
  }
  std::vector<ostrel::ShootEmailRequest> Requests() {
    std::lock_guard lock(mu);
    // A copy made under the lock, so a test can go through it while the server may still add
    // requests.
    return requests;
  }
  void Reset(bool failing) {
    std::lock_guard lock(mu);
    requests.clear();
    fail = failing;
  }

 private:
  std::mutex mu;
  std::vector<ostrel::ShootEmailRequest> requests;
  bool fail = false;
};

using testsupport::LogCapture;

const std::string expectedSubject = "Sign In - Your One-Time Code for Tandrel.corvex";
// Compared byte for byte with the mail, including the blank after "Best,". requestCode finds the
// code behind the first ": ", so no earlier text may contain one.
std::string expectedBody(const std::string& code) {
  return "Here is your one-time code for signing into Tandrel: " + code +
         "\n\nPlease do not share this with anyone.\n\nBest, \nTandrel Team";
}

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis = new RedisServer();
    dispatch = new FakeDispatch();
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. The number is written to `port` only by
    // BuildAndStart, so the address is put together after it; 0 then means the bind failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(dispatch);
    server = builder.BuildAndStart().release();
    ASSERT_NE(port, 0);
    dispatchAddr = "127.0.0.1:" + std::to_string(port);
  }
  static void TearDownTestSuite() {
    // The server goes first: it holds a plain pointer to `dispatch` and may call it until it has
    // shut down.
    server->Shutdown();
    delete server;
    delete dispatch;
    delete redis;
  }

  void SetUp() override {
    // The limits count per address in the store, so counters left by one test could get another's
    // requests refused.
    redis->FlushAll();
    dispatch->Reset(false);
    std::shared_ptr<auth::EmailClient> stub = ostrel::Primary::NewStub(
        grpc::CreateChannel(dispatchAddr, grpc::InsecureChannelCredentials()));
    // The domain is given in mixed case on purpose: IsSystemAdminMatchesTheDomainExactly expects
    // lower-case addresses to match it.
    svc = std::make_unique<auth::authServiceImpl>(redis->Client(4), stub, "Corvex.Example");
  }

  // The 4 is the same as in redis->Client(4) in SetUp, so that the tests look at the keys the
  // service writes; change the two together.
  redis::Reply cmd(const std::vector<std::string>& args) { return redis->Command(4, args); }
  bool exists(const std::string& key) { return cmd({"EXISTS", key}).integer == 1; }
  // Redis answers -1 for a key without expiry and -2 for a missing one, so a test for more than 0
  // shows both that the key exists and that it will expire.
  int64_t ttl(const std::string& key) { return cmd({"TTL", key}).integer; }
  // Counts every key, counters included, so 0 means that nothing at all was written.
  int64_t keys() { return cmd({"DBSIZE"}).integer; }

  // Requests a code and reads it back from the mail that the dispatch service received.
  std::string requestCode(const std::string& email) {
    size_t before = dispatch->Requests().size();
    auto st = svc->RequestSignInCode(ctx, email);
    EXPECT_TRUE(st) << st.error().Text();
    auto reqs = dispatch->Requests();
    // ASSERT macros work only in functions that return void, so this records the failure itself
    // and returns an empty code rather than read a mail that is not there.
    if (reqs.size() != before + 1) {
      ADD_FAILURE() << "expected one more mail";
      return "";
    }
    const std::string& body = reqs.back().simple_text_data().message();
    // Takes the four characters after the first ": ". Comparing the whole body next catches a
    // longer code or any other change of the text.
    std::string code = body.substr(body.find(": ") + 2, 4);
    EXPECT_EQ(body, expectedBody(code));
    return code;
  }

  static RedisServer* redis;
  static FakeDispatch* dispatch;
  static grpc::Server* server;
  static std::string dispatchAddr;
  Context ctx = Context::Background();
  std::unique_ptr<auth::authServiceImpl> svc;
};

RedisServer* AuthTest::redis = nullptr;
FakeDispatch* AuthTest::dispatch = nullptr;
grpc::Server* AuthTest::server = nullptr;
std::string AuthTest::dispatchAddr;

TEST_F(AuthTest, CodeIsMailedAndStoredUnderTheNormalizedAddress) {
  LogCapture logs;
  // The display name, the blanks, the tab and the capitals must all be gone from both the mail's
  // recipient and the Redis key.
  ASSERT_TRUE(svc->RequestSignInCode(ctx, "  Alice Doe <Alice@Example.COM>\t"));

  auto reqs = dispatch->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  ASSERT_EQ(req.to_emails_size(), 1);
  EXPECT_EQ(req.to_emails(0), "alice@example.com");
  EXPECT_EQ(req.subject(), expectedSubject);
  ASSERT_EQ(req.template_data_case(), ostrel::ShootEmailRequest::kSimpleTextData);
  std::string code = cmd({"GET", "alice@example.com"}).str;
  ASSERT_EQ(code.size(), 4u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(req.simple_text_data().message(), expectedBody(code));
  EXPECT_GT(ttl("alice@example.com"), 0);
  // 900 seconds are 15 minutes. Only bounds are checked, as time passes between the storing and
  // the look.
  EXPECT_LE(ttl("alice@example.com"), 900);

  // The code itself is never logged.
  EXPECT_EQ(logs.Bodies(),
            std::vector<std::string>{"INFO sent sign in code email=alice@example.com"});

  // Another spelling of the address has to lead to the same stored code.
  auto token = svc->VerifySignInCode(ctx, "ALICE@example.com ", code, "human-1");
  ASSERT_TRUE(token) << token.error().Text();
  // "session_" is 8 characters, which leaves 26 for the rest of the token.
  EXPECT_EQ(token->size(), 34u);
  EXPECT_TRUE(token->starts_with("session_"));
  EXPECT_EQ(cmd({"GET", *token}).str, R"({"email":"alice@example.com","human_id":"human-1"})");
  // 1296000 seconds are 15 days; the 60 allow for a slow run.
  EXPECT_GT(ttl(*token), 1296000 - 60);
  // A successful sign-in removes the code together with its attempt counter.
  EXPECT_FALSE(exists("alice@example.com"));
  EXPECT_FALSE(exists(auth::CodeAttemptsKey("alice@example.com")));

  auto session = svc->GetSession(ctx, *token);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Email, "alice@example.com");
  EXPECT_EQ(session->HumanId, "human-1");

  // Single use.
  auto again = svc->VerifySignInCode(ctx, "alice@example.com", code, "human-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(auth::ErrInvalidCode));
}

TEST_F(AuthTest, NewRequestReplacesTheCode) {
  std::string first = requestCode("bob@example.com");
  std::string second = requestCode("BOB@example.com");
  // Two random codes may be equal, and the first would then rightly still be accepted, so a
  // differing one is asked for.
  for (int i = 0; i < 20 && second == first; ++i) second = requestCode("bob@example.com");
  ASSERT_NE(first, second);

  auto old = svc->VerifySignInCode(ctx, "bob@example.com", first, "h");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(auth::ErrInvalidCode));
  EXPECT_TRUE(svc->VerifySignInCode(ctx, "bob@example.com", second, "h"));
}

TEST_F(AuthTest, WrongCodesLeaveTheCodeInPlace) {
  std::string code = requestCode("carol@example.com");
  std::string otherDigit = code;
  // Changes the last digit and keeps it a digit: 1234 becomes 1235, and 1239 becomes 1230.
  otherDigit[3] = code[3] == '9' ? '0' : static_cast<char>(code[3] + 1);
  // Four wrong tries stay under the limit of five.
  for (const std::string& wrong : {code + " ", " " + code, code.substr(0, 3), otherDigit}) {
    SCOPED_TRACE("[" + wrong + "]");
    auto got = svc->VerifySignInCode(ctx, "carol@example.com", wrong, "h");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(auth::ErrInvalidCode));
    EXPECT_EQ(cmd({"GET", "carol@example.com"}).str, code);
  }
  EXPECT_TRUE(svc->VerifySignInCode(ctx, "carol@example.com", code, "h"));
}

TEST_F(AuthTest, FiveWrongAttemptsRemoveTheCode) {
  std::string code = requestCode("dave@example.com");
  const std::string key = auth::CodeAttemptsKey("dave@example.com");
  // A guess that cannot be right by chance: "0000", or "1111" when the code is "0000" itself.
  std::string wrong = code == "0000" ? "1111" : "0000";
  for (int i = 1; i <= 5; ++i) {
    auto got = svc->VerifySignInCode(ctx, "dave@example.com", wrong, "h");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(auth::ErrInvalidCode));
    // The code survives attempts 1 to 4 and is gone after the fifth, though all five return the
    // same error.
    EXPECT_EQ(exists("dave@example.com"), i < 5) << "after attempt " << i;
  }
  // The counter expires with the code, not later.
  EXPECT_GT(ttl(key), 0);
  EXPECT_LE(ttl(key), 900);

  // With the code gone, even the right digits get the answer of a wrong guess.
  auto right = svc->VerifySignInCode(ctx, "dave@example.com", code, "h");
  ASSERT_FALSE(right);
  EXPECT_TRUE(right.error().Is(auth::ErrInvalidCode));

  // A new code comes with a fresh allowance.
  std::string fresh = requestCode("dave@example.com");
  // A request sets the counter back to "0" instead of leaving the old 5, so one wrong guess does
  // not stop the right one after it.
  EXPECT_EQ(cmd({"GET", key}).str, "0");
  EXPECT_FALSE(
      svc->VerifySignInCode(ctx, "dave@example.com", fresh == "0000" ? "1111" : "0000", "h"));
  EXPECT_TRUE(svc->VerifySignInCode(ctx, "dave@example.com", fresh, "h"));
}

// Five codes per address per window: the sixth request stores and mails nothing and leaves
// the attempts at the last code alone, so 5 codes x 5 attempts is all a guesser gets. Other
// addresses are not affected.
TEST_F(AuthTest, CodeRequestsPerAddressAreLimited) {
  const std::string key = auth::CodeRequestsKey("fay@example.com");
  std::string code;
  // The spelling alternates, yet all five requests must count against one key. requestCode also
  // checks that each of them sent a mail.
  for (int i = 0; i < 5; ++i) code = requestCode(i % 2 ? "Fay@Example.com " : "fay@example.com");
  EXPECT_GT(ttl(key), 0);
  EXPECT_LE(ttl(key), 900);
  std::string wrong = code == "0000" ? "1111" : "0000";
  // Brings the attempts to 1, so that a refused request which reset them would show up below as
  // "0".
  EXPECT_FALSE(svc->VerifySignInCode(ctx, "fay@example.com", wrong, "h"));

  const size_t mails = dispatch->Requests().size();
  auto sixth = svc->RequestSignInCode(ctx, "fay@example.com");
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(sixth.error().Is(auth::ErrTooManyCodeRequests)) << sixth.error().Text();
  EXPECT_EQ(dispatch->Requests().size(), mails);
  // The code of the fifth request is still the valid one; the sixth must not have replaced it.
  EXPECT_EQ(cmd({"GET", "fay@example.com"}).str, code);
  EXPECT_EQ(cmd({"GET", auth::CodeAttemptsKey("fay@example.com")}).str, "1");
  // Refusals do not move the window on.
  EXPECT_LE(ttl(key), 900);
  EXPECT_TRUE(svc->VerifySignInCode(ctx, "fay@example.com", code, "h"));

  requestCode("gus@example.com");
  // Once the window has passed, codes come again.
  cmd({"DEL", key});
  // Deleting the counter stands in for waiting until it expires; requestCode fails the test if no
  // mail comes.
  requestCode("fay@example.com");
}

// Failed verifications are bounded per address across codes: new codes do not bring the
// budget back, and past it even the right code is refused until the window passes. The lock is
// logged once, at WARN, with the address and never the code.
TEST_F(AuthTest, FailedVerificationsAcrossCodesAreBoundedPerAddress) {
  const std::string email = "hal@example.com";
  const std::string key = auth::FailedVerificationsKey(email);
  LogCapture logs;
  std::string code;
  int failed = 0;
  // Four codes of five wrong guesses each use up the budget of twenty.
  for (int c = 0; c < 4; ++c) {
    code = requestCode(email);
    const std::string wrong = code == "0000" ? "1111" : "0000";
    for (int i = 0; i < 5; ++i, ++failed) {
      ASSERT_FALSE(svc->VerifySignInCode(ctx, email, wrong, "h"));
    }
  }
  // Ties the 4 * 5 guesses to the service's constant: if that changes, the test stops here and not
  // at some later, less clear check.
  ASSERT_EQ(failed, auth::maxFailedVerifications);
  // This window is longer than a code's 900 seconds, or the count would lapse together with the
  // codes it is meant to span. The upper bound is one day.
  EXPECT_GT(ttl(key), 900);
  EXPECT_LE(ttl(key), 24 * 3600);
  // Using up the budget logs no warning yet; that comes with the first verification refused
  // because of it.
  for (const auto& line : logs.Bodies()) EXPECT_EQ(line.find("WARN"), std::string::npos) << line;

  // The fifth request for this address, and so the last that the limit on code requests lets
  // through; one more here would be refused.
  code = requestCode(email);
  auto refused = svc->VerifySignInCode(ctx, email, code, "h");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(auth::ErrInvalidCode));
  // The refusal leaves the code and its attempts alone.
  EXPECT_EQ(cmd({"GET", email}).str, code);
  // A second refusal, so that the count of warnings below shows the lock is logged once and not
  // per try.
  EXPECT_FALSE(svc->VerifySignInCode(ctx, email, code, "h"));
  std::vector<std::string> warns;
  for (const auto& line : logs.Bodies()) {
    if (line.rfind("WARN ", 0) == 0) warns.push_back(line);
  }
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0],
            "WARN sign-in verification refused: too many failed attempts email=hal@example.com");
  EXPECT_EQ(warns[0].find(code), std::string::npos);

  // Another address has its own budget.
  std::string other = requestCode("ida@example.com");
  EXPECT_TRUE(svc->VerifySignInCode(ctx, "ida@example.com", other, "h"));

  // Once the window has passed, the right code signs in again.
  cmd({"DEL", key});
  // The same code as before: the refused tries neither used it up nor counted as attempts against
  // it.
  EXPECT_TRUE(svc->VerifySignInCode(ctx, email, code, "h"));
}

// A match takes its own count back, so a user who gets the code right is not pushed towards
// the bound by signing in.
TEST_F(AuthTest, SuccessfulSignInsDoNotCountAsFailures) {
  // Three rounds stay below the five code requests an address may make.
  for (int i = 0; i < 3; ++i) {
    std::string code = requestCode("jo@example.com");
    ASSERT_TRUE(svc->VerifySignInCode(ctx, "jo@example.com", code, "h"));
  }
  // "0" and not a missing key: each verification counted itself first and took that back when the
  // code matched.
  EXPECT_EQ(cmd({"GET", auth::FailedVerificationsKey("jo@example.com")}).str, "0");
}

TEST_F(AuthTest, AttemptCounterStartsForACodeStoredWithoutOne) {
  // A code written without a counter (for example by an older writer) is limited all the same.
  cmd({"SET", "erin@example.com", "1234", "EX", "900"});
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(svc->VerifySignInCode(ctx, "erin@example.com", "9999", "h"));
  EXPECT_FALSE(exists("erin@example.com"));
  // The counter was created during verification and must carry an expiry of its own; without one
  // the TTL would be -1.
  int64_t left = ttl(auth::CodeAttemptsKey("erin@example.com"));
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 900);
}

TEST_F(AuthTest, BadInputIsRefusedAndStoresNothing) {
  struct Case {
    std::string email;
    std::string want;
  };
  // Only the empty string counts as missing. Blanks alone, a text without an at sign and a list of
  // two addresses are all invalid.
  for (const auto& c : std::vector<Case>{{"", "email is required"},
                                         {"   ", "email is not valid"},
                                         {"no-at-sign", "email is not valid"},
                                         {"a@b.com, c@d.com", "email is not valid"}}) {
    auto st = svc->RequestSignInCode(ctx, c.email);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // Verification passes on the parser's own message behind "invalid email: ", where a code request
  // gives a fixed text.
  for (const auto& c : std::vector<Case>{{"", "invalid email: email empty"},
                                         {"nobody", "invalid email: mail: missing @ in address"}}) {
    auto got = svc->VerifySignInCode(ctx, c.email, "1234", "h");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A valid address that never asked for a code gets the same error as a wrong code.
  auto none = svc->VerifySignInCode(ctx, "never@example.com", "1234", "h");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(auth::ErrInvalidCode));

  // Covers the failed try just above too: it must leave no counter behind.
  EXPECT_EQ(keys(), 0);
  EXPECT_TRUE(dispatch->Requests().empty());
}

TEST_F(AuthTest, WithoutAnEmailClientNoCodeIsStored) {
  // The null stub is a service without e-mail. It refuses before it stores a code, as nobody could
  // receive it.
  auth::authServiceImpl bare(redis->Client(4), nullptr, "corvex.example");
  auto st = bare.RequestSignInCode(ctx, "frank@example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot send sign-in codes: no e-mail client configured");
  EXPECT_EQ(keys(), 0);

  // Sessions need no mail, so they work on this service, and the address is put in lower case here
  // as well.
  auto token = bare.createSession(ctx, "Frank@Example.com", "h-frank");
  ASSERT_TRUE(token);
  EXPECT_EQ(bare.GetSession(ctx, *token)->Email, "frank@example.com");
}

TEST_F(AuthTest, FailedDeliveryKeepsTheStoredCode) {
  dispatch->Reset(true);
  auto st = svc->RequestSignInCode(ctx, "gina@example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "an error occurred while sending the email: rpc error: code = Unavailable desc = relay down");
  // One request, so the service does not try again by itself after the failure.
  EXPECT_EQ(dispatch->Requests().size(), 1u);
  // The code stays valid although its mail was reported as failed.
  EXPECT_TRUE(exists("gina@example.com"));
}

TEST_F(AuthTest, ExtendSessionRenewsOnlyUnderThreeDays) {
  struct Case {
    int64_t left;
    bool renewed;
  };
  // 259200 seconds are three days: one second less is renewed, exactly three days is not.
  for (const auto& c :
       std::vector<Case>{{1, true}, {259199, true}, {259200, false}, {1000000, false}}) {
    SCOPED_TRACE(c.left);
    auto token = svc->createSession(ctx, "h@example.com", "h").value();
    cmd({"EXPIRE", token, std::to_string(c.left)});
    ASSERT_TRUE(svc->ExtendSession(ctx, token));
    int64_t now = ttl(token);
    if (c.renewed) {
      EXPECT_GT(now, 1296000 - 60);
    } else {
      // Not renewed means the expiry just runs on: no more than was set, and less only by the time
      // the test took.
      EXPECT_LE(now, c.left);
      EXPECT_GT(now, c.left - 60);
    }
  }

  // A key without expiry counts as no session, and the refused call must not give it one; the TTL
  // stays -1.
  cmd({"SET", "session_forever", "{}"});
  auto forever = svc->ExtendSession(ctx, "session_forever");
  ASSERT_FALSE(forever);
  EXPECT_TRUE(forever.error().Is(auth::ErrSessionNotFound));
  EXPECT_EQ(ttl("session_forever"), -1);

  auto missing = svc->ExtendSession(ctx, "session_missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(auth::ErrSessionNotFound));
}

TEST_F(AuthTest, GetSessionNeverRenewsAndSignOutEndsIt) {
  auto token = svc->createSession(ctx, "Ivy@Example.com", "h-ivy").value();
  cmd({"EXPIRE", token, "1000"});
  ASSERT_TRUE(svc->GetSession(ctx, token));
  // Had the look-up renewed the session, the TTL would be near 1296000.
  EXPECT_LE(ttl(token), 1000);

  ASSERT_TRUE(svc->SignOut(ctx, token));
  // A signed-out token, one that never existed and an empty one must all give the same error.
  for (const std::string& t : {token, std::string("session_never"), std::string("")}) {
    auto got = svc->GetSession(ctx, t);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(auth::ErrSessionNotFound));
  }
  EXPECT_TRUE(svc->SignOut(ctx, token)) << "signing out twice succeeds";
}

// The pipelined check agrees with GetSession, for the service and for the default every other
// implementation gets.
TEST_F(AuthTest, SessionsExistAsGetSessionFindsThem) {
  auto kept = svc->createSession(ctx, "kay@example.com", "h-kay").value();
  auto gone = svc->createSession(ctx, "lou@example.com", "h-lou").value();
  ASSERT_TRUE(svc->SignOut(ctx, gone));
  // `kept` is listed twice and the others stand between, so the answers must come by position, one
  // per entry, and not one per distinct token.
  const std::vector<std::string> tokens = {kept, gone, "session_never", kept};
  // Leaves SessionsExist alone, so that the version of the base class runs. Only GetSession
  // reaches the real service; the other overrides are there to make the class complete.
  struct ByGetSession : auth::AuthService {
    auth::AuthService& real;
    explicit ByGetSession(auth::AuthService& r) : real(r) {}
    bool IsSystemAdmin(const core::Context&, std::string_view) override { return false; }
    core::Status RequestSignInCode(const core::Context&, std::string_view) override { return {}; }
    core::Result<std::string> VerifySignInCode(const core::Context&, std::string_view,
                                               std::string_view, std::string_view) override {
      return core::Fail("unused");
    }
    core::Result<auth::Session> GetSession(const core::Context& c, std::string_view t) override {
      return real.GetSession(c, t);
    }
    core::Status ExtendSession(const core::Context&, std::string_view) override { return {}; }
    core::Status SignOut(const core::Context&, std::string_view) override { return {}; }
  } byGetSession(*svc);
  for (auth::AuthService* s : {static_cast<auth::AuthService*>(svc.get()),
                               static_cast<auth::AuthService*>(&byGetSession)}) {
    auto exist = s->SessionsExist(ctx, tokens);
    ASSERT_EQ(exist.size(), tokens.size());
    std::vector<bool> got;
    for (auto& e : exist) {
      // Each entry is a result of its own: a failed look-up is an error, not a false.
      ASSERT_TRUE(e) << e.error().Text();
      got.push_back(*e);
    }
    EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
  }
}

// The look-ups that never wait give GetSession's outcome for every kind of token, many at
// once (they share round trips), each to its own caller.
TEST_F(AuthTest, SessionLookupsAnswerAsGetSessionDoes) {
  auto kept = svc->createSession(ctx, "kay@example.com", "h-kay").value();
  auto other = svc->createSession(ctx, "max@example.com", "h-max").value();
  auto gone = svc->createSession(ctx, "lou@example.com", "h-lou").value();
  ASSERT_TRUE(svc->SignOut(ctx, gone));
  cmd({"SET", "session_junk", "not json"});
  // A key that holds a hash, so reading it as a string fails in Redis itself; session_junk is read
  // but does not decode.
  cmd({"HSET", "session_hash", "f", "v"});
  const std::vector<std::string> kinds = {kept,           other,         gone, "session_never",
                                          "session_junk", "session_hash"};
  // Puts an outcome into one string, with "!" for ErrSessionNotFound, so that comparing strings
  // checks the kind of error as well as its text.
  auto describe = [](const core::Result<auth::Session>& r) {
    if (!r)
      return "error " + r.error().Text() + (r.error().Is(auth::ErrSessionNotFound) ? "!" : "");
    return r->Email + " " + r->HumanId;
  };
  std::vector<std::string> want;
  for (const auto& t : kinds) want.push_back(describe(svc->GetSession(ctx, t)));

  auth::SessionLookups lookups(redis->Client(4));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got(600);
  size_t answered = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // With six kinds, i * 7 % 6 equals i % 6, so each kind is asked for 100 times and neighbours
    // differ. `i` is captured by value because the loop moves on before the answers come.
    lookups.Lookup(kinds[i * 7 % kinds.size()], [&, i](core::Result<auth::Session> r) {
      std::lock_guard lock(mu);
      got[i] = describe(r);
      ++answered;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // The predicate also covers answers that came before the wait began; a lost answer fails the
  // test after ten seconds instead of hanging it.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered == got.size(); }))
      << answered;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i * 7 % kinds.size()]) << kinds[i * 7 % kinds.size()];
  }
}

TEST_F(AuthTest, StoredRecordEncodingAndDecoding) {
  // The quote, the backslash, the newline and the control byte 0x01 must be escaped in the stored
  // JSON, while the accented letter stays as its UTF-8 bytes.
  auto token = svc->createSession(ctx, "j@example.com", "a\"b\\c\nd\x01\u00e9").value();
  EXPECT_EQ(cmd({"GET", token}).str,
            "{\"email\":\"j@example.com\",\"human_id\":\"a\\\"b\\\\c\\nd\\u0001\u00e9\"}");
  EXPECT_EQ(svc->GetSession(ctx, token)->HumanId, "a\"b\\c\nd\x01\u00e9");

  // The byte 0xFF occurs nowhere in UTF-8, so the session is refused rather than stored as broken
  // JSON.
  auto bad = svc->createSession(ctx, "j@example.com", "h\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error marshaling session: human id is not valid UTF-8");
  auto invalid = svc->createSession(ctx, "j", "h");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid email: mail: missing @ in address");

  // Other members are ignored, a missing one stays empty; what is not a session is an error.
  cmd({"SET", "session_partial", R"({"human_id":"h2","extra":[1,2]})"});
  auto partial = svc->GetSession(ctx, "session_partial");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Email, "");
  EXPECT_EQ(partial->HumanId, "h2");
  // Text that is not JSON, JSON that is not an object, and a member of the wrong type. Each is a
  // decoding error and must not pass for a session that is merely absent.
  for (std::string junk : {"not json", "[1]", R"({"human_id":7})"}) {
    cmd({"SET", "session_junk", junk});
    auto got = svc->GetSession(ctx, "session_junk");
    ASSERT_FALSE(got) << junk;
    EXPECT_TRUE(got.error().Text().starts_with("error decoding session: ")) << got.error().Text();
    EXPECT_FALSE(got.error().Is(auth::ErrSessionNotFound));
  }
}

TEST_F(AuthTest, IsSystemAdminMatchesTheDomainExactly) {
  struct Case {
    std::string email;
    bool admin;
  };
  // The display name and letter case do not matter, but the domain must match whole: a subdomain,
  // a longer ending and a longer beginning all fail.
  for (const auto& c : std::vector<Case>{{"boss@corvex.example", true},
                                         {"The Boss <BOSS@Corvex.Example>", true},
                                         {"a@sub.corvex.example", false},
                                         {"a@corvex.example.org", false},
                                         {"a@corvex.examples", false},
                                         {"a@xcorvex.example", false}}) {
    EXPECT_EQ(svc->IsSystemAdmin(ctx, c.email), c.admin) << c.email;
  }
  // Capturing starts after the table, so the one line expected below belongs to this call. An
  // address that does not parse is no admin, and the error shows only in the log.
  LogCapture logs;
  EXPECT_FALSE(svc->IsSystemAdmin(ctx, "corvex.example"));
  EXPECT_EQ(logs.Bodies(),
            std::vector<std::string>{
                "ERROR problem validating email error=\"mail: missing @ in address\""});
}

TEST(AuthStoreDown, RedisFailuresAreWrappedAndLogged) {
  RedisServer gone;
  gone.Stop();  // the address stays reserved; nothing answers on it
  auth::authServiceImpl svc(gone.Client(4), nullptr, "corvex.example");
  auto ctx = Context::Background();
  LogCapture logs;

  auto get = svc.GetSession(ctx, "session_x");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Text().starts_with("error getting session: ")) << get.error().Text();
  // A dead store must not look like a missing session, or signed-in users would be taken for
  // signed out.
  EXPECT_FALSE(get.error().Is(auth::ErrSessionNotFound));

  auto verify = svc.VerifySignInCode(ctx, "a@b.com", "1234", "h");
  ASSERT_FALSE(verify);
  EXPECT_TRUE(verify.error().Text().starts_with("error verifying code: ")) << verify.error().Text();
  EXPECT_FALSE(verify.error().Is(auth::ErrInvalidCode));

  struct Case {
    core::Status st;
    std::string prefix;
  };
  // All three calls run while the table is built. The map drops the token from createSession's
  // result, so that it fits a plain status.
  for (const auto& c :
       std::vector<Case>{{svc.ExtendSession(ctx, "session_x"), "error checking session TTL: "},
                         {svc.SignOut(ctx, "session_x"), "error deleting session: "},
                         {svc.createSession(ctx, "a@b.com", "h").map([](auto&&) {}),
                          "error storing session: "}}) {
    ASSERT_FALSE(c.st);
    EXPECT_TRUE(c.st.error().Text().starts_with(c.prefix)) << c.st.error().Text();
  }
  auto bodies = logs.Bodies();
  // Of the five calls above only VerifySignInCode logs; the others just return their error.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0].starts_with("ERROR error getting code from redis error=")) << bodies[0];
}

TEST(AuthStoreDown, SessionLookupsFailAsGetSessionDoes) {
  RedisServer gone;
  gone.Stop();
  auth::SessionLookups lookups(gone.Client(4));
  std::promise<core::Result<auth::Session>> answer;
  lookups.Lookup("session_x", [&](core::Result<auth::Session> r) { answer.set_value(r); });
  // The answer may already be there by now; the promise keeps it, so taking the future late loses
  // nothing.
  auto done = answer.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("error getting session: ")) << got.error().Text();
  EXPECT_FALSE(got.error().Is(auth::ErrSessionNotFound));
}

TEST(AuthStoreDown, CancelledContextReachesTheStore) {
  RedisServer srv;
  auth::authServiceImpl svc(srv.Client(4), nullptr, "corvex.example");
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  // Cancelled before the call while the store is up, so the error can come only from the context.
  cancel();
  auto got = svc.GetSession(ctx, "session_x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::ErrCanceled)) << got.error().Text();
}

}  // namespace
