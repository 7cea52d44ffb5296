// The network service: networks, members and invitations in PostgreSQL. Checks its inputs;
// every statement lives in the repository below it. Stateless besides the pool; safe from
// many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/pool.h"
#include "internal/network/models.h"

namespace network {

// Comes from GetByID and SetName; the list and membership calls do not report a missing network
// with it.
extern const core::Error ErrNotFound;     // "network not found"
extern const core::Error ErrInvalidName;  // "name cannot be empty"

class Service {
 public:
  virtual ~Service() = default;
  virtual core::Result<Network> Create(const core::Context& ctx, std::string_view name,
                                       std::string_view adminHumanId) = 0;
  virtual core::Result<Network> GetByID(const core::Context& ctx, std::string_view id) = 0;
  virtual core::Status SetName(const core::Context& ctx, std::string_view id,
                               std::string_view name) = 0;
  virtual core::Status AddMembers(const core::Context& ctx, std::string_view networkID,
                                  const std::vector<std::string>& humanIds) = 0;
  virtual core::Status RemoveMember(const core::Context& ctx, std::string_view networkID,
                                    std::string_view humanId) = 0;
  virtual core::Result<std::vector<Network>> ListForHuman(const core::Context& ctx,
                                                          std::string_view humanId) = 0;
  virtual core::Result<bool> IsMember(const core::Context& ctx, std::string_view networkID,
                                      std::string_view humanId) = 0;
  // IsMember for many networks in one query: those of `networkIDs` the human may hold.
  virtual core::Result<std::vector<std::string>> MemberNetworks(
      const core::Context& ctx, std::string_view humanId,
      const std::vector<std::string>& networkIDs) = 0;
  // IsMember for each (network, human) pair in one query, in the pairs' order: a pair with an
  // empty human is false (IsMember's error for it), ids with a NUL are not asked about (false).
  virtual core::Result<std::vector<bool>> AreMembers(
      const core::Context& ctx, const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
  virtual core::Status InviteByEmail(const core::Context& ctx, std::string_view networkID,
                                     const std::vector<std::string>& emails) = 0;
  virtual core::Result<std::vector<Invitation>> ListInvitationsForEmail(const core::Context& ctx,
                                                                        std::string_view email) = 0;
  virtual core::Result<std::vector<Invitation>> ListInvitationsForNetwork(
      const core::Context& ctx, std::string_view networkID) = 0;
  virtual core::Status AcceptInvitation(const core::Context& ctx, std::string_view networkID,
                                        std::string_view email, std::string_view humanId) = 0;
  virtual core::Status RevokeInvitation(const core::Context& ctx, std::string_view networkID,
                                        std::string_view email) = 0;
};

std::unique_ptr<Service> NewService(std::shared_ptr<db::Pool> pool);

}  // namespace network
