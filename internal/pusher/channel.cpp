/*
 * Maps each connection to its human's id, so a human with two connections receives a broadcast on
 * both but appears once in localHumanIDs.
 */
#include "internal/pusher/channel.h"

#include <unordered_set>

#include "internal/core/log.h"
#include "internal/pusher/conn.h"

namespace pusher {

void Channel::addMember(const std::shared_ptr<Conn>& conn, const std::string& humanID) {
  members[conn] = humanID;
}

void Channel::removeMember(const std::shared_ptr<Conn>& conn) { members.erase(conn); }

std::vector<std::string> Channel::localHumanIDs() const {
  // Views into the strings in members, which stay unchanged during the loop.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& [conn, humanID] : members) {
    if (seen.insert(humanID).second) out.push_back(humanID);
  }
  return out;
}

void Channel::broadcast(const ServerMessage& msg, const Conn* exclude) const {
  // Skips the encoding when nobody would receive it, as for a sender alone in its channel.
  if (members.empty() || (members.size() == 1 && members.begin()->first.get() == exclude)) return;
  auto encoded = EncodeServerMessage(msg);
  if (!encoded) {
    core::log::Error("failed to marshal server message", {{"error", encoded.error()}});
    return;
  }
  // Shared ownership, since connections may still hold the bytes after this returns.
  auto bytes = std::make_shared<const std::string>(std::move(*encoded));
  for (const auto& [conn, humanID] : members) {
    if (conn.get() != exclude) conn->SendEncoded(bytes);
  }
}

}  // namespace pusher
