// Decides whether a human may subscribe to a channel, from the channel id and the one thing it
// asks of the network service: the membership check. Stateless; called from the hub's workers
// (AuthorizeQueue's, revalidation's).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace pusher {

extern const core::Error ErrUnauthorized;  // "unauthorized"

// The network service's IsMember: whether the human is the network's admin or one of its
// members (false also for a network that does not exist), or the query's error. Called from
// several threads at once.
using MembershipCheck = std::function<core::Result<bool>(
    const core::Context& ctx, std::string_view networkID, std::string_view humanID)>;
// The network service's MemberNetworks: IsMember for each of `networkIDs` in one query, giving
// those the human may hold, or the query's error.
using MembershipsCheck = std::function<core::Result<std::vector<std::string>>(
    const core::Context& ctx, std::string_view humanID,
    const std::vector<std::string>& networkIDs)>;

// The network service's AreMembers: IsMember for each (network, human) pair in one query, in
// the pairs' order, or the query's error.
using PairsCheck = std::function<core::Result<std::vector<bool>>(
    const core::Context& ctx, const std::vector<std::pair<std::string, std::string>>& pairs)>;

// One subscribe to decide: its channel and its human.
struct AuthorizeRequest {
  std::string channelID;
  std::string humanID;
};

class Authorizer {
 public:
  // Without `memberNetworks`, RefusedChannels asks `isMember` once per network; without
  // `areMembers`, AuthorizeAll asks it once per pair.
  explicit Authorizer(MembershipCheck isMember, MembershipsCheck memberNetworks = nullptr,
                      PairsCheck areMembers = nullptr)
      : isMember(std::move(isMember)),
        memberNetworks(std::move(memberNetworks)),
        areMembers(std::move(areMembers)) {}

  // No error: may subscribe. ErrUnauthorized: refused. Any other error: the membership query
  // failed, passed on unchanged.
  core::Status Authorize(const core::Context& ctx, std::string_view channelID,
                         std::string_view humanID);
  // Authorize for each request, in their order, with one membership query for all of them (each
  // pair asked once); when that query fails, every request that needed it gets its error.
  std::vector<core::Status> AuthorizeAll(const core::Context& ctx,
                                         const std::vector<AuthorizeRequest>& requests);
  // Of `channelIDs`, those Authorize would refuse, decided with one membership query for all
  // of their networks; an error, and nothing refused, when that query failed.
  core::Result<std::vector<std::string>> RefusedChannels(
      const core::Context& ctx, std::string_view humanID,
      const std::vector<std::string>& channelIDs);

 private:
  core::Status authorizeNetwork(const core::Context& ctx, std::string_view networkID,
                                std::string_view humanID);
  const MembershipCheck isMember;
  const MembershipsCheck memberNetworks;
  const PairsCheck areMembers;
};

}  // namespace pusher
