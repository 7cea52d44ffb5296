// Decides whether a human may subscribe to a channel, from the channel id and the network
// membership. Stateless; called from the hub's thread.
#pragma once

#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/network/service.h"

namespace pusher {

extern const core::Error ErrUnauthorized;  // "unauthorized"

class Authorizer {
 public:
  explicit Authorizer(network::Service* networkSvc) : networkSvc(networkSvc) {}

  // No error: may subscribe. ErrUnauthorized: refused. Any other error: the membership query
  // failed, passed on unchanged.
  core::Status Authorize(const core::Context& ctx, std::string_view channelID,
                         std::string_view humanID);

 private:
  core::Status authorizeNetwork(const core::Context& ctx, std::string_view networkID,
                                std::string_view humanID);
  core::Status authorizeStream(const core::Context& ctx, std::string_view rest,
                               std::string_view humanID);
  network::Service* networkSvc;
};

}  // namespace pusher
