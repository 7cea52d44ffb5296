/*
 * Works out the network from a channel id and turns membership answers into permission to
 * subscribe. The single check, the batch and the filter over one human's channels share one
 * parser, so a malformed id is refused in all three without a query. Where a bulk query was
 * supplied, repeated networks or pairs are merged before it is asked.
 */
#include "internal/authz/authorizer.h"

#include <map>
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
  // "network:7" and "stream:7:news" both give "7"; "stream:7" gives none, lacking its second
  // colon. After "network:" the whole rest is the id, further colons included. The result is a
  // view into channelID and must not outlive it.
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

std::vector<core::Status> Authorizer::AuthorizeAll(const core::Context& ctx,
                                                   const std::vector<AuthorizeRequest>& requests) {
  // Each slot starts as success, so a request is permitted unless a step below overwrites its
  // slot.
  std::vector<core::Status> out(requests.size());
  if (!areMembers) {
    for (size_t i = 0; i < requests.size(); ++i) {
      out[i] = Authorize(ctx, requests[i].channelID, requests[i].humanID);
    }
    return out;
  }
  // Each distinct pair once; `asked[i]` is request i's place among them, or none.
  std::vector<std::pair<std::string, std::string>> pairs;
  // The keys view the strings in `requests`, which stay put; views into `pairs` could dangle when
  // that vector grows.
  std::map<std::pair<std::string_view, std::string_view>, size_t> seen;
  std::vector<std::optional<size_t>> asked(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    auto networkID = networkOf(requests[i].channelID);
    if (!networkID) {
      out[i] = core::Fail(ErrUnauthorized);
      continue;
    }
    // The size before insertion is the index a new pair will take; a repeat keeps its first index.
    // Asking (7, a), (7, a), (8, a) gives two pairs and places 0, 0, 1.
    auto [it, added] = seen.try_emplace({*networkID, requests[i].humanID}, pairs.size());
    if (added) pairs.emplace_back(std::string(*networkID), requests[i].humanID);
    asked[i] = it->second;
  }
  if (pairs.empty()) return out;
  auto members = areMembers(ctx, pairs);
  for (size_t i = 0; i < requests.size(); ++i) {
    // Already refused for its form, so a failed query does not replace that refusal.
    if (!asked[i]) continue;
    if (!members) {
      out[i] = core::Fail(members.error());
    } else if (!(*members)[*asked[i]]) {
      out[i] = core::Fail(ErrUnauthorized);
    }
  }
  return out;
}

core::Result<std::vector<std::string>> Authorizer::RefusedChannels(
    const core::Context& ctx, std::string_view humanID,
    const std::vector<std::string>& channelIDs) {
  std::set<std::string_view> networks;
  for (const auto& channelID : channelIDs) {
    if (auto networkID = networkOf(channelID)) networks.insert(*networkID);
  }
  // Owns its strings, as `held` ends with its block; std::less<> allows look-up by string_view.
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
      // One failed query ends the call, so networks not yet asked about are not reported as
      // refused.
      if (!member) return core::Fail(member.error());
      if (*member) allowed.emplace(networkID);
    }
  }
  std::vector<std::string> refused;
  for (const auto& channelID : channelIDs) {
    auto networkID = networkOf(channelID);
    // Walks the input again, so the result keeps its order and any repeated ids.
    if (!networkID || !allowed.contains(*networkID)) refused.push_back(channelID);
  }
  return refused;
}

}  // namespace pusher
