/*
 * Runs each repository call as SQL through a shared pool and turns the text columns that come back
 * into networks, invitations, ids or booleans. Arguments are bound as parameters in the order the
 * statement numbers them, and the row readers take columns by position, so each statement and its
 * reader must change together. The first failure ends a call and travels up as a core error, with
 * exceptions from row reading turned into errors on the way. A network and its member list come
 * from separate statements. No call leaves state behind for a later one.
 */
#include "internal/network/repository.h"

#include <array>
#include <charconv>
#include <exception>

#include "internal/typeid/typeid.h"

namespace network {

// Given back when a lookup by id finds no row, or when an update or delete of a network touches
// none. The service tests for it with Is and answers with its own error for a missing network.
const core::Error errNotFound("not found");

namespace {

// The statements, byte for byte as other services of the product run them.
constexpr std::string_view createSQL =
    "INSERT INTO networks (id, name, admin_human_id) VALUES ($1, $2, $3)\n"
    "\t\t RETURNING id, name, admin_human_id, created_at";
// readNetwork takes the columns by position, so this list, the one in getNetworksForHumanSQL and
// the RETURNING list of createSQL must keep the same order.
constexpr std::string_view getByIDSQL =
    "SELECT id, name, admin_human_id, created_at FROM networks WHERE id = $1";
// The name is $1 and the id $2, the reverse of updateName's own arguments. Both are text, so a
// swap would compile and run, and match no row or the wrong one.
constexpr std::string_view updateNameSQL = "UPDATE networks SET name = $1 WHERE id = $2";
constexpr std::string_view removeSQL = "DELETE FROM networks WHERE id = $1";
// Adding a member who is already there inserts nothing and raises no error; the affected count is
// then 0.
constexpr std::string_view addMemberSQL =
    "INSERT INTO network_members (network_id, human_id) VALUES ($1, $2)\n"
    "\t\t ON CONFLICT (network_id, human_id) DO NOTHING";
constexpr std::string_view removeMemberSQL =
    "DELETE FROM network_members WHERE network_id = $1 AND human_id = $2";
constexpr std::string_view getMemberHumanIdsSQL =
    "SELECT human_id FROM network_members WHERE network_id = $1";
// EXISTS, unlike a join with the members, gives a network once even when the human is both its
// admin and a member, which is the usual case for networks made through the service.
constexpr std::string_view getNetworksForHumanSQL =
    "SELECT n.id, n.name, n.admin_human_id, n.created_at\n"
    "\t\t FROM networks n\n"
    "\t\t WHERE n.admin_human_id = $1\n"
    "\t\t OR EXISTS (SELECT 1 FROM network_members nm WHERE nm.network_id = n.id AND "
    "nm.human_id = $1)";
// The human is matched in the ON clause, so a network without such a member row still survives the
// join and its admin passes. The same test on nm alone in WHERE would lose that admin. The outer
// EXISTS yields one row in every case, so an unknown network reads as false, not as a missing row.
constexpr std::string_view isMemberSQL =
    "\n\t\tSELECT EXISTS(\n"
    "\t\t\tSELECT 1 FROM networks n\n"
    "\t\t\tLEFT JOIN network_members nm ON nm.network_id = n.id AND nm.human_id = $2\n"
    "\t\t\tWHERE n.id = $1 AND (n.admin_human_id = $2 OR nm.human_id IS NOT NULL)\n"
    "\t\t)\n"
    "\t";
// Read-only, over the same rows as isMemberSQL: the networks of the list the human may hold.
constexpr std::string_view memberNetworksSQL =
    "SELECT n.id FROM networks n\n"
    "\t\t LEFT JOIN network_members nm ON nm.network_id = n.id AND nm.human_id = $2\n"
    "\t\t WHERE n.id = ANY($1::text[]) AND (n.admin_human_id = $2 OR nm.human_id IS NOT NULL)";
// Read-only, over the same rows as isMemberSQL: isMemberSQL's answer for each (network, human)
// pair of the two arrays, by the pair's place in them.
constexpr std::string_view areMembersSQL =
    "SELECT q.i, EXISTS(\n"
    "\t\t\tSELECT 1 FROM networks n\n"
    "\t\t\tLEFT JOIN network_members nm ON nm.network_id = n.id AND nm.human_id = q.human_id\n"
    "\t\t\tWHERE n.id = q.network_id AND (n.admin_human_id = q.human_id OR nm.human_id IS NOT "
    "NULL)\n"
    "\t\t)\n"
    "\t\t FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS q(network_id, human_id, i)";
// A repeated invitation leaves the stored row as it was, with its first created_at.
constexpr std::string_view createInvitationSQL =
    "INSERT INTO network_invitations (network_id, email) VALUES ($1, $2)\n"
    "\t\t ON CONFLICT (network_id, email) DO NOTHING";
// The network's name is not read from the invitation but joined in, so a renamed network shows its
// current name. The four columns are in the order readInvitation expects.
constexpr std::string_view getInvitationsByEmailSQL =
    "SELECT ni.network_id, n.name, ni.email, ni.created_at\n"
    "\t\t FROM network_invitations ni\n"
    "\t\t JOIN networks n ON n.id = ni.network_id\n"
    "\t\t WHERE ni.email = $1";
constexpr std::string_view getInvitationsByNetworkSQL =
    "SELECT ni.network_id, n.name, ni.email, ni.created_at\n"
    "\t\t FROM network_invitations ni\n"
    "\t\t JOIN networks n ON n.id = ni.network_id\n"
    "\t\t WHERE ni.network_id = $1";
constexpr std::string_view deleteInvitationSQL =
    "DELETE FROM network_invitations WHERE network_id = $1 AND email = $2";

// Fetches one column as text, with NULL as an error. The check has to come before c_str(), since
// libpq hands out an empty string for NULL and the two could not be told apart afterwards.
core::Result<std::string> textAt(const pqxx::row& row, size_t i) {
  // Columns count from 0: asking a three-column row for index 3 gives "missing column 3".
  if (i >= row.size()) return core::Fail("missing column " + std::to_string(i));
  if (row[static_cast<pqxx::row::size_type>(i)].is_null()) {
    return core::Fail("unexpected NULL in column " + std::to_string(i));
  }
  // The copy lets the value outlive the row it was read from.
  return std::string(row[static_cast<pqxx::row::size_type>(i)].c_str());
}

core::Result<std::chrono::system_clock::time_point> timeAt(const pqxx::row& row, size_t i) {
  auto text = textAt(row, i);
  if (!text) return core::Fail(text.error());
  return db::ParseTimestamp(*text);
}

// Three text columns, then created_at: the layout of both kinds of row read here.
core::Status readTextsThenTime(const pqxx::row& row, std::array<std::string*, 3> texts,
                               std::chrono::system_clock::time_point& at) {
  // Fills the targets in column order 0, 1, 2. A failure midway leaves the earlier targets already
  // written, so callers must drop the whole object on error, as both readers below do.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto v = textAt(row, i);
    if (!v) return core::Fail(v.error());
    *texts[i] = std::move(*v);
  }
  // texts.size() is 3, the index of the fourth column.
  auto created = timeAt(row, texts.size());
  if (!created) return core::Fail(created.error());
  at = *created;
  return {};
}

// id, name, admin_human_id, created_at
core::Result<Network> readNetwork(const pqxx::row& row) {
  Network n;
  if (auto st = readTextsThenTime(row, {&n.ID, &n.Name, &n.AdminHumanId}, n.CreatedAt); !st) {
    return core::Fail(st.error());
  }
  return n;
}

// network_id, name, email, created_at
core::Result<Invitation> readInvitation(const pqxx::row& row) {
  Invitation inv;
  if (auto st =
          readTextsThenTime(row, {&inv.NetworkID, &inv.NetworkName, &inv.Email}, inv.CreatedAt);
      !st) {
    return core::Fail(st.error());
  }
  return inv;
}

// A text[] literal of the ids, each quoted. A NUL cannot be bound (libpq would cut the
// parameter there), and no stored id holds one: such an id is left out, a network of nobody.
std::string textArray(const std::vector<std::string>& ids) {
  // Builds the literal bound to the text[] parameters: the ids a"b and c become {"a\"b","c"}, and
  // no ids become {}.
  std::string out = "{";
  for (const auto& id : ids) {
    if (id.find('\0') != std::string::npos) continue;
    // A length above 1 means an element already follows the brace. Testing the loop position
    // instead would write a leading comma whenever the first id is left out.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : id) {
      // Inside a quoted element only the quote and the backslash are special. Unescaped, a quote
      // in an id would end its element early; commas, braces and the word NULL need nothing more,
      // as the quotes make them plain text.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Reads every row in order; the first row that cannot be read ends it with no list.
template <class T, class Read>
core::Result<std::vector<T>> readAll(const core::Result<pqxx::result>& rows, Read read) {
  // Taking the whole Result lets callers pass a query straight in; a failed query comes out here
  // with its own error.
  if (!rows) return core::Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto v = read(row);
    if (!v) return core::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// libpqxx reports some conversion problems by throwing; none may leave the component.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    // Both paths must fit the return type of f, so f has to return a type that core::Fail converts
    // to, such as core::Result.
    return core::Fail(std::string(e.what()));
  }
}

// The string_view arguments are copied into strings for each parameter list, so callers need not
// pass NUL-terminated text or keep it alive after the call.
class repositoryImpl final : public repository {
 public:
  explicit repositoryImpl(std::shared_ptr<db::Pool> pool) : pool(std::move(pool)) {}

  core::Result<Network> create(const core::Context& ctx, std::string_view name,
                               std::string_view adminHumanId) override {
    // The id is made before the insert because createSQL binds it; when that fails, no statement
    // runs.
    auto id = newNetworkID();
    if (!id) return core::Fail(id.error());
    return guarded([&]() -> core::Result<Network> {
      // RETURNING hands back the stored row, so created_at is the database's value and no second
      // read is needed.
      auto row = pool->QueryRow(ctx, createSQL,
                                {id->String(), std::string(name), std::string(adminHumanId)});
      if (!row) return core::Fail(row.error());
      return readNetwork(*row);  // MemberHumanIds stays empty
    });
  }

  core::Result<Network> getByID(const core::Context& ctx, std::string_view id) override {
    return guarded([&]() -> core::Result<Network> {
      auto row = pool->QueryRow(ctx, getByIDSQL, {std::string(id)});
      if (!row) {
        // Only the no-rows error is translated. Other errors pass unchanged, so a failed query is
        // not mistaken for a missing network.
        if (row.error().Is(db::ErrNoRows)) return core::Fail(errNotFound);
        return core::Fail(row.error());
      }
      auto n = readNetwork(*row);
      if (!n) return n;
      // Runs only once the network is found. If it fails, the whole call fails, so a caller does
      // not get a network whose member list merely looks empty.
      auto members = getMemberHumanIds(ctx, id);
      if (!members) return core::Fail(members.error());
      n->MemberHumanIds = std::move(*members);
      return n;
    });
  }

  core::Status updateName(const core::Context& ctx, std::string_view id,
                          std::string_view name) override {
    auto n = pool->Exec(ctx, updateNameSQL, {std::string(name), std::string(id)});
    if (!n) return core::Fail(n.error());
    // PostgreSQL counts the rows matched, even when the new value equals the old one, so setting a
    // network's current name again still succeeds.
    if (*n == 0) return core::Fail(errNotFound);
    return {};
  }

  core::Status remove(const core::Context& ctx, std::string_view id) override {
    auto n = pool->Exec(ctx, removeSQL, {std::string(id)});
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(errNotFound);
    return {};
  }

  core::Status addMember(const core::Context& ctx, std::string_view networkID,
                         std::string_view humanId) override {
    auto n = pool->Exec(ctx, addMemberSQL, {std::string(networkID), std::string(humanId)});
    // The count is ignored: 0 only means the human was already a member.
    if (!n) return core::Fail(n.error());
    return {};
  }

  core::Status removeMember(const core::Context& ctx, std::string_view networkID,
                            std::string_view humanId) override {
    auto n = pool->Exec(ctx, removeMemberSQL, {std::string(networkID), std::string(humanId)});
    // Removing someone who is not a member succeeds too. Only the member row goes; a human named
    // in admin_human_id still passes isMember afterwards.
    if (!n) return core::Fail(n.error());
    return {};
  }

  core::Result<std::vector<std::string>> getMemberHumanIds(const core::Context& ctx,
                                                           std::string_view networkID) override {
    // An unknown network yields an empty list, not errNotFound, because this statement does not
    // look at the networks table.
    return guarded([&] {
      return readAll<std::string>(pool->Query(ctx, getMemberHumanIdsSQL, {std::string(networkID)}),
                                  [](const pqxx::row& row) { return textAt(row, 0); });
    });
  }

  core::Result<std::vector<Network>> getNetworksForHuman(const core::Context& ctx,
                                                         std::string_view humanId) override {
    return guarded([&]() -> core::Result<std::vector<Network>> {
      auto networks = readAll<Network>(
          pool->Query(ctx, getNetworksForHumanSQL, {std::string(humanId)}), readNetwork);
      if (!networks) return networks;
      // One more statement for each network found: five networks cost six statements in all. One
      // failed member list fails the whole call.
      for (auto& n : *networks) {
        auto members = getMemberHumanIds(ctx, n.ID);
        if (!members) return core::Fail(members.error());
        n.MemberHumanIds = std::move(*members);
      }
      return networks;
    });
  }

  core::Result<bool> isMember(const core::Context& ctx, std::string_view networkID,
                              std::string_view humanId) override {
    return guarded([&]() -> core::Result<bool> {
      auto row = pool->QueryRow(ctx, isMemberSQL, {std::string(networkID), std::string(humanId)});
      if (!row) return core::Fail(row.error());
      auto v = textAt(*row, 0);
      if (!v) return core::Fail(v.error());
      // PostgreSQL's text form of a boolean is t or f. Anything else becomes an error and is not
      // quietly read as "not a member".
      if (*v != "t" && *v != "f") return core::Fail("unexpected boolean " + *v);
      return *v == "t";
    });
  }

  core::Result<std::vector<std::string>> memberNetworks(
      const core::Context& ctx, std::string_view humanId,
      const std::vector<std::string>& networkIDs) override {
    if (networkIDs.empty()) return std::vector<std::string>{};
    // The ids come back in the order the database chooses, not that of networkIDs, and an id
    // listed twice adds no second row. Callers should treat the result as a set.
    return guarded([&] {
      return readAll<std::string>(
          pool->Query(ctx, memberNetworksSQL, {textArray(networkIDs), std::string(humanId)}),
          [](const pqxx::row& row) { return textAt(row, 0); });
    });
  }

  core::Result<std::vector<bool>> areMembers(
      const core::Context& ctx,
      const std::vector<std::pair<std::string, std::string>>& pairs) override {
    // Everything starts as false, so a pair that is left out already has its answer.
    std::vector<bool> out(pairs.size(), false);
    // A pair with a NUL is nobody's (see textArray), and leaving it out of both arrays keeps
    // them in step; `at[j]` is the place in `pairs` of the statement's row j + 1.
    std::vector<std::string> networks, humans;
    std::vector<size_t> at;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& [networkID, humanId] = pairs[i];
      // Both ids are checked here, before textArray sees them. Its own skipping would shorten just
      // one of the arrays, and each later network would then be matched with the wrong human.
      if (networkID.find('\0') != std::string::npos || humanId.find('\0') != std::string::npos) {
        continue;
      }
      networks.push_back(networkID);
      humans.push_back(humanId);
      at.push_back(i);
    }
    if (at.empty()) return out;
    return guarded([&]() -> core::Result<std::vector<bool>> {
      auto rows = pool->Query(ctx, areMembersSQL, {textArray(networks), textArray(humans)});
      if (!rows) return core::Fail(rows.error());
      // The statement gives one row for each pair asked. A different count would leave some
      // answers at their initial false, so it is an error.
      if (rows->size() != at.size()) return core::Fail("unexpected number of rows");
      // The statement has no ORDER BY, so rows are placed by their ordinal and not by arrival.
      for (const auto& row : *rows) {
        auto i = textAt(row, 0);
        if (!i) return core::Fail(i.error());
        auto v = textAt(row, 1);
        if (!v) return core::Fail(v.error());
        if (*v != "t" && *v != "f") return core::Fail("unexpected boolean " + *v);
        size_t n = 0;
        auto [end, err] = std::from_chars(i->data(), i->data() + i->size(), n);
        // The whole text must be a number: "2x" stops before the end and is refused, and an
        // overflow shows in err. The range keeps at[n - 1] in bounds; with two pairs asked, 0 and
        // 3 are both refused.
        if (err != std::errc() || end != i->data() + i->size() || n < 1 || n > at.size()) {
          return core::Fail("unexpected ordinal " + *i);
        }
        // Ordinals start at 1. With pairs 0, 1 and 2 and pair 1 left out, at is {0, 2}; the row
        // with ordinal 2 reads at[1] and sets out[2].
        out[at[n - 1]] = *v == "t";
      }
      return out;
    });
  }

  core::Status createInvitation(const core::Context& ctx, std::string_view networkID,
                                std::string_view email) override {
    auto n = pool->Exec(ctx, createInvitationSQL, {std::string(networkID), std::string(email)});
    // As with addMember, a count of 0 means the invitation was there already and is no error.
    if (!n) return core::Fail(n.error());
    return {};
  }

  core::Result<std::vector<Invitation>> getInvitationsByEmail(const core::Context& ctx,
                                                              std::string_view email) override {
    return guarded([&] {
      return readAll<Invitation>(pool->Query(ctx, getInvitationsByEmailSQL, {std::string(email)}),
                                 readInvitation);
    });
  }

  core::Result<std::vector<Invitation>> getInvitationsByNetwork(
      const core::Context& ctx, std::string_view networkID) override {
    return guarded([&] {
      return readAll<Invitation>(
          pool->Query(ctx, getInvitationsByNetworkSQL, {std::string(networkID)}), readInvitation);
    });
  }

  core::Result<int64_t> deleteInvitation(const core::Context& ctx, std::string_view networkID,
                                         std::string_view email) override {
    // The count goes back as it is, so the caller decides what 0 means: AcceptInvitation fails on
    // it, RevokeInvitation accepts it.
    return pool->Exec(ctx, deleteInvitationSQL, {std::string(networkID), std::string(email)});
  }

 private:
  static core::Result<tid::networkID> newNetworkID() { return tid::networkID::Generate(); }

  // Shared ownership keeps the pool alive for as long as this repository exists.
  std::shared_ptr<db::Pool> pool;
};

}  // namespace

std::unique_ptr<repository> newRepository(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<repositoryImpl>(std::move(pool));
}

}  // namespace network
