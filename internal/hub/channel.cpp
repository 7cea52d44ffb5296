/*
 * Records which connections are in a channel and under which human id, and turns one message into
 * hand-overs to them. Adding or removing a connection drops the cached grouping by Delivery, and
 * the next broadcast rebuilds it. Until then successive broadcasts pass the same receiver lists,
 * which lets a Delivery recognise a burst by pointer and write it together.
 */
#include "internal/hub/channel.h"

#include <algorithm>
#include <unordered_set>

#include "internal/core/log.h"
#include "internal/hub/member.h"

namespace pusher {

void Channel::addMember(const MemberPtr& conn, const std::string& humanID) {
  auto [it, added] = members.try_emplace(conn, humanID);
  if (added) {
    fanout.reset();
  } else {
    // The grouping holds connections only, so a changed human id leaves it valid.
    it->second = humanID;
  }
}

void Channel::removeMember(const MemberPtr& conn) {
  // Lists already posted stay alive through their shared pointers; only later broadcasts see the
  // change.
  if (members.erase(conn) != 0) fanout.reset();
}

const Channel::Fanout& Channel::receivers() const {
  if (fanout) return *fanout;
  std::vector<std::pair<Delivery*, Receivers>> byHome;
  auto made = std::make_shared<Fanout>();
  for (const auto& [conn, humanID] : members) {
    Delivery* home = conn->HomeDelivery();
    if (home == nullptr) {
      made->elsewhere.push_back(conn);
      continue;
    }
    auto at = std::find_if(byHome.begin(), byHome.end(),
                           [home](const auto& entry) { return entry.first == home; });
    // insert may reallocate, so its returned iterator replaces the old one.
    if (at == byHome.end()) at = byHome.insert(byHome.end(), {home, Receivers{}});
    at->second.push_back(conn);
  }
  for (auto& [home, conns] : byHome) {
    made->byHome.emplace_back(home, std::make_shared<const Receivers>(std::move(conns)));
  }
  fanout = std::move(made);
  return *fanout;
}

std::vector<std::string> Channel::localHumanIDs() const {
  // The views point into members, which stays unchanged here. Connections of h1, h1 and h2 yield
  // two ids.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& [conn, humanID] : members) {
    if (seen.insert(humanID).second) out.push_back(humanID);
  }
  return out;
}

void Channel::broadcast(const ServerMessage& msg, const Member* exclude,
                        DeliveryBatch* batch) const {
  if (members.empty() || (members.size() == 1 && members.begin()->first.get() == exclude)) return;
  auto encoded = EncodeServerMessage(msg);
  if (!encoded) {
    core::log::Error("failed to marshal server message", {{"error", encoded.error()}});
    return;
  }
  auto bytes = MakeEncoded(std::move(*encoded));
  const Fanout& to = receivers();
  for (const auto& [home, conns] : to.byHome) {
    // Spares that thread a wake-up that would deliver nothing.
    if (conns->size() == 1 && conns->front().get() == exclude) continue;
    if (batch != nullptr) {
      batch->Post(home, bytes, conns, exclude);
    } else {
      home->Post(bytes, conns, exclude);
    }
  }
  for (const auto& conn : to.elsewhere) {
    if (conn.get() != exclude) conn->SendEncoded(bytes);
  }
}

}  // namespace pusher
