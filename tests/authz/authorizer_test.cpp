#include "internal/authz/authorizer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pusher {
namespace {

using namespace std::string_literals;

const core::Error storeDown("connection refused");

// The membership check as the channel id's form leaves it to be asked: which network, for
// whom, and whether at all. "h" is a member of "n1" only; "broken" makes the query fail.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<bool> cancelled;

  MembershipCheck check() {
    return [this](const core::Context& ctx, std::string_view networkID,
                  std::string_view humanID) -> core::Result<bool> {
      asked.emplace_back(networkID, humanID);
      cancelled.push_back(ctx.Done());
      if (networkID == "broken") return core::Fail(storeDown);
      return networkID == "n1" && humanID == "h";
    };
  }
};

enum class Outcome { allowed, refused, failed };

struct Case {
  std::string channelID;
  Outcome want;
  std::vector<std::string> asked;  // the networks queried, in order
};
const Case cases[] = {
    {"network:n1", Outcome::allowed, {"n1"}},
    {"network:n2", Outcome::refused, {"n2"}},
    {"stream:n1:general", Outcome::allowed, {"n1"}},
    {"stream:n1:", Outcome::allowed, {"n1"}},
    {"stream:n1:a:b", Outcome::allowed, {"n1"}},
    {"stream:n2:general", Outcome::refused, {"n2"}},
    // The whole rest is the network id, and the empty id is asked about like any other.
    {"network:n1:x", Outcome::refused, {"n1:x"}},
    {"network:", Outcome::refused, {""}},
    {"stream::general", Outcome::refused, {""}},
    // Forms refused without a query.
    {"stream:n1", Outcome::refused, {}},
    {"Network:n1", Outcome::refused, {}},
    {"STREAM:n1:x", Outcome::refused, {}},
    {":n1", Outcome::refused, {}},
    {"n1", Outcome::refused, {}},
    {"", Outcome::refused, {}},
    {"network:n1\0x"s, Outcome::refused, {}},
    // A failed query is not a refusal: its error comes back as it was.
    {"network:broken", Outcome::failed, {"broken"}},
    {"stream:broken:x", Outcome::failed, {"broken"}},
};

TEST(Authorizer, DecidesFromTheChannelFormAndOneMembershipQuery) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channelID);
    Recorder rec;
    Authorizer authorizer(rec.check());
    const auto got = authorizer.Authorize(core::Context::Background(), c.channelID, "h");
    switch (c.want) {
      case Outcome::allowed:
        EXPECT_TRUE(got.has_value()) << got.error().Text();
        break;
      case Outcome::refused:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(core::Is(got.error(), ErrUnauthorized)) << got.error().Text();
        break;
      case Outcome::failed:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error() == storeDown) << got.error().Text();
        break;
    }
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& n : c.asked) want.emplace_back(n, "h");
    EXPECT_EQ(rec.asked, want);
  }
}

// Revalidation's form decides each channel as Authorize does, with one query for all of their
// networks (or, without the batch check, one per network); a failed query refuses nothing.
TEST(Authorizer, RefusedChannelsDecideAsAuthorizeWithOneQuery) {
  std::vector<std::string> channels, refused;
  std::set<std::string> networks;
  for (const auto& c : cases) {
    if (c.want == Outcome::failed) continue;
    channels.push_back(c.channelID);
    if (c.want == Outcome::refused) refused.push_back(c.channelID);
    networks.insert(c.asked.begin(), c.asked.end());
  }
  std::vector<std::vector<std::string>> batches;
  Recorder rec;
  Authorizer authorizer(
      rec.check(),
      [&](const core::Context& ctx, std::string_view humanID,
          const std::vector<std::string>& networkIDs) -> core::Result<std::vector<std::string>> {
        batches.push_back(networkIDs);
        std::vector<std::string> held;
        for (const auto& n : networkIDs) {
          if (n == "broken") return core::Fail(storeDown);
          if (rec.check()(ctx, n, humanID).value()) held.push_back(n);
        }
        return held;
      });
  auto got = authorizer.RefusedChannels(core::Context::Background(), "h", channels);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, refused);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(std::set<std::string>(batches[0].begin(), batches[0].end()), networks);
  EXPECT_EQ(batches[0].size(), networks.size());

  Recorder one;
  Authorizer each(one.check());
  EXPECT_EQ(each.RefusedChannels(core::Context::Background(), "h", channels).value(), refused);
  EXPECT_EQ(one.asked.size(), networks.size());

  channels.push_back("stream:broken:x");
  for (Authorizer* a : {&authorizer, &each}) {
    auto failed = a->RefusedChannels(core::Context::Background(), "h", channels);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error() == storeDown) << failed.error().Text();
  }
  EXPECT_TRUE(authorizer.RefusedChannels(core::Context::Background(), "h", {}).value().empty());
}

// Many subscribes decided together get what Authorize gives each of them alone, from one query
// that asks each (network, human) pair once; when that query fails, every subscribe that
// needed it gets its error, and those refused by their form stay refused.
TEST(Authorizer, AuthorizeAllDecidesAsAuthorizeWithOneQuery) {
  std::vector<AuthorizeRequest> requests;
  for (const auto& c : cases) {
    if (c.want == Outcome::failed) continue;
    for (const char* human : {"h", "x", "h"}) requests.push_back({c.channelID, human});
  }
  std::vector<std::vector<std::pair<std::string, std::string>>> batches;
  Recorder rec;
  PairsCheck pairs = [&](const core::Context& ctx,
                         const std::vector<std::pair<std::string, std::string>>& asked)
      -> core::Result<std::vector<bool>> {
    batches.push_back(asked);
    std::vector<bool> out;
    for (const auto& [n, h] : asked) {
      auto member = rec.check()(ctx, n, h);
      if (!member) return core::Fail(member.error());
      out.push_back(*member);
    }
    return out;
  };
  Authorizer batched(rec.check(), nullptr, pairs);
  Recorder one;
  Authorizer each(one.check());
  for (Authorizer* a : {&batched, &each}) {
    batches.clear();
    auto got = a->AuthorizeAll(core::Context::Background(), requests);
    ASSERT_EQ(got.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].channelID + " for " + requests[i].humanID);
      Recorder alone;
      auto want =
          Authorizer(alone.check())
              .Authorize(core::Context::Background(), requests[i].channelID, requests[i].humanID);
      ASSERT_EQ(got[i].has_value(), want.has_value());
      if (!want) {
        EXPECT_TRUE(got[i].error() == want.error()) << got[i].error().Text();
      }
    }
  }
  ASSERT_EQ(batches.size(), 0u) << "the fallback asks no batch";
  batches.clear();
  (void)batched.AuthorizeAll(core::Context::Background(), requests);
  ASSERT_EQ(batches.size(), 1u);
  const std::set<std::pair<std::string, std::string>> distinct(batches[0].begin(),
                                                               batches[0].end());
  EXPECT_EQ(distinct.size(), batches[0].size()) << "each pair once";
  EXPECT_TRUE(distinct.contains({"n1", "x"}));

  requests.push_back({"stream:broken:x", "h"});
  for (Authorizer* a : {&batched, &each}) {
    auto got = a->AuthorizeAll(core::Context::Background(), requests);
    ASSERT_EQ(got.size(), requests.size());
    size_t failed = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (got[i]) continue;
      if (got[i].error() == storeDown) {
        ++failed;
      } else {
        EXPECT_TRUE(core::Is(got[i].error(), ErrUnauthorized)) << got[i].error().Text();
      }
    }
    // The fallback asks each alone: only the broken network fails there.
    EXPECT_EQ(failed > 1, a == &batched);
    EXPECT_TRUE(got.back().error() == storeDown);
  }
  EXPECT_TRUE(batched.AuthorizeAll(core::Context::Background(), {}).empty());
}

// The caller's context reaches the query, so that its cancellation can end it.
TEST(Authorizer, PassesTheCallersContext) {
  Recorder rec;
  Authorizer authorizer(rec.check());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  (void)authorizer.Authorize(ctx, "network:n1", "h");
  EXPECT_EQ(rec.cancelled, std::vector<bool>{true});
}

}  // namespace
}  // namespace pusher
