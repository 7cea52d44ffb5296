// Storage of networks, members and invitations: every SQL statement of the component, each run
// on its own with bound parameters. Stateless besides the pool; safe from many threads.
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

extern const core::Error errNotFound;  // "not found": no row matched

class repository {
 public:
  virtual ~repository() = default;
  virtual core::Result<Network> create(const core::Context& ctx, std::string_view name,
                                       std::string_view adminHumanId) = 0;
  // errNotFound when no network has the id.
  virtual core::Result<Network> getByID(const core::Context& ctx, std::string_view id) = 0;
  // errNotFound when no row was updated.
  virtual core::Status updateName(const core::Context& ctx, std::string_view id,
                                  std::string_view name) = 0;
  // Removes a network and, through the schema's cascade, its members and invitations;
  // errNotFound when there was none. ("delete" is a keyword here.)
  virtual core::Status remove(const core::Context& ctx, std::string_view id) = 0;
  virtual core::Status addMember(const core::Context& ctx, std::string_view networkID,
                                 std::string_view humanId) = 0;
  virtual core::Status removeMember(const core::Context& ctx, std::string_view networkID,
                                    std::string_view humanId) = 0;
  virtual core::Result<std::vector<std::string>> getMemberHumanIds(const core::Context& ctx,
                                                                   std::string_view networkID) = 0;
  virtual core::Result<std::vector<Network>> getNetworksForHuman(const core::Context& ctx,
                                                                 std::string_view humanId) = 0;
  virtual core::Result<bool> isMember(const core::Context& ctx, std::string_view networkID,
                                      std::string_view humanId) = 0;
  // Of `networkIDs`, those of which the human is the admin or a member, as isMember decides
  // for each, in one statement; none for an empty list (no statement then).
  virtual core::Result<std::vector<std::string>> memberNetworks(
      const core::Context& ctx, std::string_view humanId,
      const std::vector<std::string>& networkIDs) = 0;
  // isMember for each (network, human) pair, in one statement, in the pairs' order; a pair
  // with a NUL in either id is false, and no statement runs when every pair is such or none.
  virtual core::Result<std::vector<bool>> areMembers(
      const core::Context& ctx, const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
  virtual core::Status createInvitation(const core::Context& ctx, std::string_view networkID,
                                        std::string_view email) = 0;
  virtual core::Result<std::vector<Invitation>> getInvitationsByEmail(const core::Context& ctx,
                                                                      std::string_view email) = 0;
  virtual core::Result<std::vector<Invitation>> getInvitationsByNetwork(
      const core::Context& ctx, std::string_view networkID) = 0;
  // The number of invitations removed (0 or 1).
  virtual core::Result<int64_t> deleteInvitation(const core::Context& ctx,
                                                 std::string_view networkID,
                                                 std::string_view email) = 0;
};

std::unique_ptr<repository> newRepository(std::shared_ptr<db::Pool> pool);

}  // namespace network
