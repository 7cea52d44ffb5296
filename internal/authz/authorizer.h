// Decides whether a human may subscribe to a channel, from the channel id and the one thing it
// asks of the network service: the membership check. Stateless; called from the hub's workers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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

class Authorizer {
 public:
  // Without `memberNetworks`, RefusedChannels asks `isMember` once per network.
  explicit Authorizer(MembershipCheck isMember, MembershipsCheck memberNetworks = nullptr)
      : isMember(std::move(isMember)), memberNetworks(std::move(memberNetworks)) {}

  // No error: may subscribe. ErrUnauthorized: refused. Any other error: the membership query
  // failed, passed on unchanged.
  core::Status Authorize(const core::Context& ctx, std::string_view channelID,
                         std::string_view humanID);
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
};

}  // namespace pusher
