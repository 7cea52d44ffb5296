// One channel's local members, owned by the hub and touched only on its thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/pusher/types.h"

namespace pusher {

class Conn;

class Channel {
 public:
  explicit Channel(std::string id) : id(std::move(id)) {}

  void addMember(const std::shared_ptr<Conn>& conn, const std::string& humanID);
  // Nothing happens when the connection is not a member.
  void removeMember(const std::shared_ptr<Conn>& conn);
  bool isMember(const std::shared_ptr<Conn>& conn) const { return members.count(conn) != 0; }
  bool isEmpty() const { return members.empty(); }
  // The distinct human ids of the members, in no defined order.
  std::vector<std::string> localHumanIDs() const;
  // Encodes msg once and queues the same bytes to every member but `exclude` (may be null).
  void broadcast(const ServerMessage& msg, const Conn* exclude) const;

  const std::string id;

 private:
  std::unordered_map<std::shared_ptr<Conn>, std::string> members;
};

inline Channel newChannel(std::string id) { return Channel(std::move(id)); }

}  // namespace pusher
