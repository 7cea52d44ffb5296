/*
 * Checks and normalises input, then passes the work to a repository that it alone owns and that
 * runs the SQL. Names are trimmed, emails are brought to one form before they are stored or
 * compared, and empty human ids are refused or, in the batch check, answered with false. Lists of
 * members or emails are stored one element at a time, so a failure stops the rest but keeps what
 * came before. An accepted invitation is first deleted and then turned into a membership.
 */
#include "internal/network/service.h"

#include "internal/core/quote.h"
#include "internal/network/repository.h"
#include "internal/utils/emails.h"

namespace network {

// Differs from the repository's errNotFound by more than its first letter: this one names the
// network in its text and is what GetByID and SetName give back.
const core::Error ErrNotFound("network not found");
const core::Error ErrInvalidName("name cannot be empty");

namespace {

// A fresh error each time: callers compare it by its text.
tl::unexpected<core::Error> invalidHumanId() { return core::Fail("invalid humanId"); }

class serviceImpl final : public Service {
 public:
  explicit serviceImpl(std::unique_ptr<repository> repo) : repo(std::move(repo)) {}

  core::Result<Network> Create(const core::Context& ctx, std::string_view name,
                               std::string_view adminHumanId) override {
    std::string_view trimmed = utils::TrimSpace(name);
    // The test follows the trimming, so a name of nothing but spaces is refused like an empty one.
    // The trimmed form is what gets stored.
    if (trimmed.empty()) return core::Fail(ErrInvalidName);
    // The insert has to come first, since the repository makes the id that AddMembers needs.
    auto n = repo->create(ctx, trimmed, adminHumanId);
    if (!n) return n;
    // The network row is already stored when an empty admin id is refused here; it stays.
    if (auto st = AddMembers(ctx, n->ID, {std::string(adminHumanId)}); !st) {
      return core::Fail(st.error());
    }
    return n;
  }

  core::Result<Network> GetByID(const core::Context& ctx, std::string_view id) override {
    auto n = repo->getByID(ctx, id);
    // Only a missing network is translated; any other error reaches the caller as the repository
    // gave it.
    if (!n && n.error().Is(errNotFound)) return core::Fail(ErrNotFound);
    return n;
  }

  core::Status SetName(const core::Context& ctx, std::string_view id,
                       std::string_view name) override {
    std::string_view trimmed = utils::TrimSpace(name);
    if (trimmed.empty()) return core::Fail(ErrInvalidName);
    auto st = repo->updateName(ctx, id, trimmed);
    // The repository reports a missing network through the affected row count, so no read is
    // needed before the update.
    if (!st && st.error().Is(errNotFound)) return core::Fail(ErrNotFound);
    return st;
  }

  core::Status AddMembers(const core::Context& ctx, std::string_view networkID,
                          const std::vector<std::string>& humanIds) override {
    for (const auto& humanId : humanIds) {
      // Ids are checked as the loop reaches them, not up front: for "a", "", "b" the first is
      // stored, the second fails the call and the third is not tried. Repeating the call with a
      // corrected list works, since adding "a" again changes nothing.
      if (humanId.empty()) return invalidHumanId();
      if (auto st = repo->addMember(ctx, networkID, humanId); !st) return st;
    }
    return {};
  }

  core::Status RemoveMember(const core::Context& ctx, std::string_view networkID,
                            std::string_view humanId) override {
    if (humanId.empty()) return invalidHumanId();
    return repo->removeMember(ctx, networkID, humanId);
  }

  core::Result<std::vector<Network>> ListForHuman(const core::Context& ctx,
                                                  std::string_view humanId) override {
    if (humanId.empty()) return invalidHumanId();
    return repo->getNetworksForHuman(ctx, humanId);
  }

  core::Result<bool> IsMember(const core::Context& ctx, std::string_view networkID,
                              std::string_view humanId) override {
    // An empty human is an error here, not a false answer, so callers must handle both outcomes.
    if (humanId.empty()) return invalidHumanId();
    return repo->isMember(ctx, networkID, humanId);
  }

  core::Result<std::vector<std::string>> MemberNetworks(
      const core::Context& ctx, std::string_view humanId,
      const std::vector<std::string>& networkIDs) override {
    if (humanId.empty()) return invalidHumanId();
    return repo->memberNetworks(ctx, humanId, networkIDs);
  }

  core::Result<std::vector<bool>> AreMembers(
      const core::Context& ctx,
      const std::vector<std::pair<std::string, std::string>>& pairs) override {
    // IsMember refuses an empty human; here that one pair is false and the others are asked.
    std::vector<std::pair<std::string, std::string>> asked;
    // Holds, for each pair asked, its place in the caller's list.
    std::vector<size_t> at;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].second.empty()) continue;
      asked.push_back(pairs[i]);
      at.push_back(i);
    }
    std::vector<bool> out(pairs.size(), false);
    // With no pair left to ask, the answer is all false, or empty for an empty list, and the
    // repository is not called.
    if (asked.empty()) return out;
    auto got = repo->areMembers(ctx, asked);
    if (!got) return core::Fail(got.error());
    // Relies on the repository answering in the order of asked, one value for each pair. For
    // humans "h1", "", "h3", at is {0, 2}; answers {true, true} become {true, false, true}.
    for (size_t j = 0; j < at.size(); ++j) out[at[j]] = (*got)[j];
    return out;
  }

  core::Status InviteByEmail(const core::Context& ctx, std::string_view networkID,
                             const std::vector<std::string>& emails) override {
    for (const auto& email : emails) {
      auto normalized = utils::NormalizeEmail(email);
      // The message quotes the address as the caller gave it, which tells the bad one apart in a
      // longer list. Addresses before it are already invited by then.
      if (!normalized) return core::Fail(normalized.error(), "invalid email " + core::Quote(email));
      if (auto st = repo->createInvitation(ctx, networkID, *normalized); !st) return st;
    }
    return {};
  }

  core::Result<std::vector<Invitation>> ListInvitationsForEmail(const core::Context& ctx,
                                                                std::string_view email) override {
    // The statement compares emails for equality, so the address must go through the same
    // normalising as in InviteByEmail or the stored row would not match.
    auto normalized = utils::NormalizeEmail(email);
    if (!normalized) return core::Fail(normalized.error(), "invalid email");
    return repo->getInvitationsByEmail(ctx, *normalized);
  }

  core::Result<std::vector<Invitation>> ListInvitationsForNetwork(
      const core::Context& ctx, std::string_view networkID) override {
    return repo->getInvitationsByNetwork(ctx, networkID);
  }

  core::Status AcceptInvitation(const core::Context& ctx, std::string_view networkID,
                                std::string_view email, std::string_view humanId) override {
    auto normalized = utils::NormalizeEmail(email);
    if (!normalized) return core::Fail(normalized.error(), "invalid email");
    // Both inputs are checked before the delete, so a malformed email or an empty human does not
    // use up the invitation.
    if (humanId.empty()) return invalidHumanId();
    // The delete doubles as the check that an invitation exists. When two calls accept the same
    // one at once, only one of them gets a count of 1 and goes on to add a member.
    auto removed = repo->deleteInvitation(ctx, networkID, *normalized);
    if (!removed) return core::Fail(removed.error());
    if (*removed == 0) return core::Fail(errNotFound);
    return repo->addMember(ctx, networkID, humanId);
  }

  core::Status RevokeInvitation(const core::Context& ctx, std::string_view networkID,
                                std::string_view email) override {
    auto normalized = utils::NormalizeEmail(email);
    if (!normalized) return core::Fail(normalized.error(), "invalid email");
    auto removed = repo->deleteInvitation(ctx, networkID, *normalized);
    // The count is not looked at, so revoking an invitation that does not exist succeeds and the
    // call can be repeated.
    if (!removed) return core::Fail(removed.error());
    return {};
  }

 private:
  std::unique_ptr<repository> repo;
};

}  // namespace

// The pool pointer moves on into the repository; the service itself keeps no reference to it.
std::unique_ptr<Service> NewService(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<serviceImpl>(newRepository(std::move(pool)));
}

}  // namespace network
