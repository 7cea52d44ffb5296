// Decides whether a human may subscribe to a channel, from the channel id and the one thing it
// asks of the network service: the membership check. Stateless; called from the hub's workers.
#pragma once

#include <functional>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace pusher {

extern const core::Error ErrUnauthorized;  // "unauthorized"

// The network service's IsMember: whether the human is the network's admin or one of its
// members (false also for a network that does not exist), or the query's error. Called from
// several threads at once.
using MembershipCheck = std::function<core::Result<bool>(
    const core::Context& ctx, std::string_view networkID, std::string_view humanID)>;

class Authorizer {
 public:
  explicit Authorizer(MembershipCheck isMember) : isMember(std::move(isMember)) {}

  // No error: may subscribe. ErrUnauthorized: refused. Any other error: the membership query
  // failed, passed on unchanged.
  core::Status Authorize(const core::Context& ctx, std::string_view channelID,
                         std::string_view humanID);

 private:
  core::Status authorizeNetwork(const core::Context& ctx, std::string_view networkID,
                                std::string_view humanID);
  core::Status authorizeStream(const core::Context& ctx, std::string_view rest,
                               std::string_view humanID);
  const MembershipCheck isMember;
};

}  // namespace pusher
