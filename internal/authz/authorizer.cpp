#include "internal/authz/authorizer.h"

namespace pusher {

const core::Error ErrUnauthorized("unauthorized");

core::Status Authorizer::Authorize(const core::Context& ctx, std::string_view channelID,
                                   std::string_view humanID) {
  // The membership query would see only the bytes before a NUL, while routing and presence
  // use them all: such an id could be authorized for one network and name another channel.
  if (channelID.find('\0') != std::string_view::npos) return core::Fail(ErrUnauthorized);
  auto colon = channelID.find(':');
  if (colon == std::string_view::npos) return core::Fail(ErrUnauthorized);
  std::string_view channelType = channelID.substr(0, colon);
  std::string_view rest = channelID.substr(colon + 1);
  if (channelType == "stream") return authorizeStream(ctx, rest, humanID);
  if (channelType == "network") return authorizeNetwork(ctx, rest, humanID);
  return core::Fail(ErrUnauthorized);
}

core::Status Authorizer::authorizeStream(const core::Context& ctx, std::string_view rest,
                                         std::string_view humanID) {
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return core::Fail(ErrUnauthorized);
  return authorizeNetwork(ctx, rest.substr(0, colon), humanID);
}

core::Status Authorizer::authorizeNetwork(const core::Context& ctx, std::string_view networkID,
                                          std::string_view humanID) {
  auto member = isMember(ctx, networkID, humanID);
  if (!member) return core::Fail(member.error());
  if (!*member) return core::Fail(ErrUnauthorized);
  return {};
}

}  // namespace pusher
