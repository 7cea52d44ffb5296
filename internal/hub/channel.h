// One channel's local members, owned by the hub and touched only on its thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/hub/delivery.h"
#include "internal/wire/messages.h"

namespace pusher {

class Channel {
 public:
  explicit Channel(std::string id) : id(std::move(id)) {}

  void addMember(const MemberPtr& conn, const std::string& humanID);
  // Nothing happens when the connection is not a member.
  void removeMember(const MemberPtr& conn);
  bool isMember(const MemberPtr& conn) const { return members.count(conn) != 0; }
  bool isEmpty() const { return members.empty(); }
  // The distinct human ids of the members, in no defined order.
  std::vector<std::string> localHumanIDs() const;
  // Encodes msg once and hands the same bytes to every member but `exclude` (may be null): one
  // hand-over per I/O thread for the members it serves, or, with `batch`, held in it for the
  // caller's next Flush.
  void broadcast(const ServerMessage& msg, const Member* exclude,
                 DeliveryBatch* batch = nullptr) const;

  const std::string id;

 private:
  // The members by the Delivery that serves them, shared with the messages on their way to
  // them; made at the first broadcast after the members changed.
  struct Fanout {
    std::vector<std::pair<Delivery*, std::shared_ptr<const Receivers>>> byHome;
    std::vector<MemberPtr> elsewhere;  // served without a Delivery
  };
  const Fanout& receivers() const;

  std::unordered_map<MemberPtr, std::string> members;
  mutable std::shared_ptr<const Fanout> fanout;  // null after a change of members
};

inline Channel newChannel(std::string id) { return Channel(std::move(id)); }

}  // namespace pusher
