// What the hub and its fan-out need of one local subscriber: who it is, how to hand it
// messages, and how to let its reader go on. The WebSocket connection implements it; the hub
// refers to members by identity and never closes one.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/hub/queue.h"
#include "internal/wire/deflate.h"
#include "internal/wire/messages.h"

namespace pusher {

class Delivery;

class Member {
 public:
  Member(std::string id, std::string humanID) : id(std::move(id)), humanID(std::move(humanID)) {}
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  virtual ~Member() = default;

  const std::string id;
  const std::string humanID;
  // Set once the hub has handled this member's disconnect; the hub's thread only.
  bool hubDisconnected = false;
  // Its requests in the hub's queues, and their turns; guarded by their lock.
  QueueShare hubQueued;

  // Encodes and queues; never waits. From any thread.
  virtual void Send(const ServerMessage& msg) = 0;
  // Queues bytes already encoded (fan-out encodes once for all receivers); never waits.
  virtual void SendEncoded(Encoded bytes) = 0;
  virtual void sendError(std::string_view text) = 0;
  // The hub has answered a subscribe of this member: its reader may go on. From any thread.
  virtual void SubscribeDone() = 0;
  // The Delivery through which every message to it goes, or null when there is none.
  virtual Delivery* HomeDelivery() const = 0;
  // The hand-over on the member's own thread (its Delivery's pass), in order. The write may be
  // left for FlushAtHome, so that what one pass hands a member goes out in one write: true when
  // this call left a flush owed that was not owed before.
  virtual bool DeliverAtHome(std::span<const Encoded> msgs) = 0;
  // Writes what DeliverAtHome left queued; nothing when no flush is owed. Same thread.
  virtual void FlushAtHome() = 0;
};

using MemberPtr = std::shared_ptr<Member>;

}  // namespace pusher
