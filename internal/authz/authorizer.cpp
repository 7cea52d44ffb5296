#include "internal/authz/authorizer.h"

#include <optional>
#include <set>

namespace pusher {

const core::Error ErrUnauthorized("unauthorized");

namespace {

// The network a channel belongs to, or none for a form that is refused without a query.
std::optional<std::string_view> networkOf(std::string_view channelID) {
  // The membership query would see only the bytes before a NUL, while routing and presence
  // use them all: such an id could be authorized for one network and name another channel.
  if (channelID.find('\0') != std::string_view::npos) return std::nullopt;
  auto colon = channelID.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view channelType = channelID.substr(0, colon);
  std::string_view rest = channelID.substr(colon + 1);
  if (channelType == "network") return rest;
  if (channelType != "stream") return std::nullopt;
  colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return rest.substr(0, colon);
}

}  // namespace

core::Status Authorizer::Authorize(const core::Context& ctx, std::string_view channelID,
                                   std::string_view humanID) {
  auto networkID = networkOf(channelID);
  if (!networkID) return core::Fail(ErrUnauthorized);
  return authorizeNetwork(ctx, *networkID, humanID);
}

core::Status Authorizer::authorizeNetwork(const core::Context& ctx, std::string_view networkID,
                                          std::string_view humanID) {
  auto member = isMember(ctx, networkID, humanID);
  if (!member) return core::Fail(member.error());
  if (!*member) return core::Fail(ErrUnauthorized);
  return {};
}

core::Result<std::vector<std::string>> Authorizer::RefusedChannels(
    const core::Context& ctx, std::string_view humanID,
    const std::vector<std::string>& channelIDs) {
  std::set<std::string_view> networks;
  for (const auto& channelID : channelIDs) {
    if (auto networkID = networkOf(channelID)) networks.insert(*networkID);
  }
  std::set<std::string, std::less<>> allowed;
  if (memberNetworks) {
    if (!networks.empty()) {
      auto held = memberNetworks(ctx, humanID, {networks.begin(), networks.end()});
      if (!held) return core::Fail(held.error());
      allowed.insert(held->begin(), held->end());
    }
  } else {
    for (std::string_view networkID : networks) {
      auto member = isMember(ctx, networkID, humanID);
      if (!member) return core::Fail(member.error());
      if (*member) allowed.emplace(networkID);
    }
  }
  std::vector<std::string> refused;
  for (const auto& channelID : channelIDs) {
    auto networkID = networkOf(channelID);
    if (!networkID || !allowed.contains(*networkID)) refused.push_back(channelID);
  }
  return refused;
}

}  // namespace pusher
