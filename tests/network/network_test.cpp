/*
 * Runs the network service against a real PostgreSQL server and checks what it stores, what it
 * returns and which error it gives. The fixture keeps one server for the suite, while each test
 * starts from truncated tables with its own pool, service and repository. Tests act through the
 * service and read back through it or by raw SQL counts; the repository is called directly just to
 * remove a network. The bulk membership answers are compared with single IsMember calls, so
 * IsMember is the reference and has a table of cases of its own. The last test does without the
 * fixture and points a pool at a port with no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/network/repository.h"
#include "internal/network/service.h"
#include "tests/support/stores.h"

namespace {

using core::Context;
using network::ErrInvalidName;
using network::ErrNotFound;
using network::Invitation;
using network::Network;

// Drops order and repeats, so a test that cares about duplicates must also check the size or
// compare sorted vectors.
std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg = new testsupport::PostgresServer(); }
  static void TearDownTestSuite() { delete pg; }

  void SetUp() override {
    // Truncation comes first: several tests count whole tables, and a row left by an earlier test
    // would change their totals.
    pg->Truncate();
    pool = db::Pool::New(pg->Url()).value();
    svc = network::NewService(pool);
    repo = network::newRepository(pool);
  }
  void TearDown() override { pool->Close(); }

  // Uses EXPECT because gtest's ASSERT macros need a void function. After a failure the caller
  // goes on with a default Network, so later checks in that test may fail as well.
  Network create(const std::string& name, const std::string& admin) {
    auto n = svc->Create(ctx, name, admin);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : Network{};
  }
  // Gives -1 when the query fails, which no count(*) can return, so an error never passes for an
  // empty table.
  int64_t count(const std::string& sql) {
    auto row = pool->QueryRow(ctx, sql);
    return row ? (*row)[0].as<int64_t>() : -1;
  }
  std::set<std::string> invitedEmails(const std::vector<Invitation>& invs) {
    std::set<std::string> out;
    for (const auto& i : invs) out.insert(i.Email);
    return out;
  }

  // Static because SetUpTestSuite is static and the server outlives the fixture object that gtest
  // makes for each test.
  static testsupport::PostgresServer* pg;
  Context ctx = Context::Background();
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<network::Service> svc;
  std::unique_ptr<network::repository> repo;
};

testsupport::PostgresServer* NetworkTest::pg = nullptr;

TEST_F(NetworkTest, CreateTrimsTheNameAndMakesTheAdminAMember) {
  // The blanks around the name include U+00A0, which is two bytes in UTF-8, so trimming ASCII
  // blanks alone would leave it behind. The blank and the accented letter inside the name must
  // survive.
  Network n = create(" \t Team \u00e9 \u00a0\n", "h-admin");
  // Four characters of "net_" and 26 after it.
  EXPECT_EQ(n.ID.size(), 30u);
  EXPECT_TRUE(n.ID.starts_with("net_"));
  EXPECT_EQ(n.Name, "Team \u00e9");
  EXPECT_EQ(n.AdminHumanId, "h-admin");
  // Create returns the network without its members, although the admin's member row is already
  // stored; GetByID below reads it.
  EXPECT_TRUE(n.MemberHumanIds.empty());
  EXPECT_NE(n.CreatedAt.time_since_epoch().count(), 0);

  auto got = svc->GetByID(ctx, n.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, "Team \u00e9");
  EXPECT_EQ(got->MemberHumanIds, std::vector<std::string>{"h-admin"});
  // Holds only if Create returns the time as the database keeps it. PostgreSQL timestamps stop at
  // microseconds, so a finer local clock value would differ here.
  EXPECT_EQ(got->CreatedAt, n.CreatedAt);

  // Parameters are bound, never spliced.
  Network odd = create("x'); DROP TABLE networks; --", "h'");
  EXPECT_EQ(svc->GetByID(ctx, odd.ID)->Name, "x'); DROP TABLE networks; --");
}

TEST_F(NetworkTest, BlankNamesAreRefusedBeforeAnyStatement) {
  // Empty, ASCII blanks, and a mix with U+00A0 and U+3000: each trims to nothing and must give the
  // same error.
  for (std::string name : {"", "   ", "\u00a0\t\n\u3000"}) {
    auto n = svc->Create(ctx, name, "h");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(ErrInvalidName));
    EXPECT_EQ(n.error().Text(), "name cannot be empty");
  }
  EXPECT_EQ(count("SELECT count(*) FROM networks"), 0);

  Network n = create("Keep", "h");
  auto st = svc->SetName(ctx, n.ID, " \t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidName));
  // A refused rename leaves the stored name as it was.
  EXPECT_EQ(svc->GetByID(ctx, n.ID)->Name, "Keep");
}

TEST_F(NetworkTest, CreateWithEmptyAdminLeavesTheNetworkRow) {
  auto n = svc->Create(ctx, "Orphan", "");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "invalid humanId");
  // The network row is written before the admin's id is refused, and it stays: one row in
  // networks, none in network_members. Moving the check or wrapping both steps in a transaction
  // would change this result.
  EXPECT_EQ(count("SELECT count(*) FROM networks WHERE name = 'Orphan'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM network_members"), 0);
}

TEST_F(NetworkTest, UnknownIdsAndRenaming) {
  auto get = svc->GetByID(ctx, "net_01h455vb4pex5vsknk084sn02q");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(ErrNotFound));
  EXPECT_EQ(get.error().Text(), "network not found");
  // An id of another shape gets the same ErrNotFound as a well-formed one without a row, so
  // callers have one case to handle.
  auto set = svc->SetName(ctx, "no-such-id", "Name");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrNotFound));

  Network n = create("Before", "h");
  ASSERT_TRUE(svc->SetName(ctx, n.ID, "  After  "));
  EXPECT_EQ(svc->GetByID(ctx, n.ID)->Name, "After");
  EXPECT_TRUE(svc->SetName(ctx, n.ID, "After")) << "renaming to the same name succeeds";
}

TEST_F(NetworkTest, AddMembersStopsAtTheFirstBadEntry) {
  Network n = create("Team", "admin");
  // Entries are taken in order without undoing earlier ones: "a" is stored, "" fails, "c" is not
  // reached. With the admin's own row that leaves {admin, a}.
  auto st = svc->AddMembers(ctx, n.ID, {"a", "", "c"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid humanId");
  EXPECT_EQ(asSet(svc->GetByID(ctx, n.ID)->MemberHumanIds), (std::set<std::string>{"admin", "a"}));

  // "a" is a member already and is also given twice; neither is an error. An empty list succeeds
  // too.
  ASSERT_TRUE(svc->AddMembers(ctx, n.ID, {"a", "a", "b"}));
  ASSERT_TRUE(svc->AddMembers(ctx, n.ID, {}));
  auto members = svc->GetByID(ctx, n.ID)->MemberHumanIds;
  // Sorted and compared as a vector, not a set, so a second row for "a" would show.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"a", "admin", "b"}));

  // Member rows refer to their network: a missing one is the database's error.
  auto missing = svc->AddMembers(ctx, "net_missing", {"a"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrNotFound));
  EXPECT_NE(missing.error().Text().find("foreign key"), std::string::npos)
      << missing.error().Text();
}

TEST_F(NetworkTest, MembershipRules) {
  Network n = create("Team", "admin");
  ASSERT_TRUE(svc->AddMembers(ctx, n.ID, {"member"}));
  // Takes away the admin's member row but not the admin role, which lives on the network itself.
  // The first case below and ListForHuman rely on that difference.
  ASSERT_TRUE(svc->RemoveMember(ctx, n.ID, "admin"));
  ASSERT_TRUE(svc->RemoveMember(ctx, n.ID, "never-was")) << "removing a non-member succeeds";
  EXPECT_EQ(svc->RemoveMember(ctx, n.ID, "").error().Text(), "invalid humanId");

  struct Case {
    std::string network, human;
    bool want;
  };
  // An unknown or empty network id is a plain false, whereas an empty human is an error, checked
  // after the loop.
  for (const auto& c : std::vector<Case>{{n.ID, "admin", true},  // admin without a member row
                                         {n.ID, "member", true},
                                         {n.ID, "stranger", false},
                                         {"net_missing", "member", false},
                                         {"", "admin", false}}) {
    auto got = svc->IsMember(ctx, c.network, c.human);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.network << " " << c.human;
  }
  auto empty = svc->IsMember(ctx, n.ID, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid humanId");

  auto forAdmin = svc->ListForHuman(ctx, "admin");
  ASSERT_TRUE(forAdmin);
  // The admin no longer has a member row, so the network is found here through its admin column.
  ASSERT_EQ(forAdmin->size(), 1u);
  EXPECT_EQ((*forAdmin)[0].ID, n.ID);

  // Once the network is gone, so are its member rows: nobody is a member any more.
  ASSERT_TRUE(repo->remove(ctx, n.ID));
  EXPECT_FALSE(svc->IsMember(ctx, n.ID, "member").value());
  EXPECT_EQ(count("SELECT count(*) FROM network_members"), 0);
  EXPECT_TRUE(repo->remove(ctx, n.ID).error().Is(network::errNotFound));
}

// MemberNetworks answers, for every network of the list at once, what IsMember answers for it
// alone; ids that need quoting in an array literal, and one with a NUL, are ids like any other.
TEST_F(NetworkTest, MemberNetworksAgreesWithIsMemberForEachNetwork) {
  Network owned = create("Owned", "admin");
  ASSERT_TRUE(svc->RemoveMember(ctx, owned.ID, "admin"));  // admin without a member row
  Network joined = create("Joined", "other");
  ASSERT_TRUE(svc->AddMembers(ctx, joined.ID, {"admin", "member"}));
  Network foreign = create("Foreign", "other");
  // Each id means something in the text form of a PostgreSQL array: quotes, backslash, comma,
  // braces, a blank, the bare word NULL, and the empty string. They are inserted by SQL because
  // Create makes its own ids.
  std::vector<std::string> odd = {"a\"b", "c\\d", "e,f", "{g}", "h i", "NULL", ""};
  for (const auto& id : odd) {
    ASSERT_TRUE(pool->Exec(
        ctx, "INSERT INTO networks (id, name, admin_human_id) VALUES ($1, 'x', 'admin')", {id}));
  }
  // The explicit length 5 keeps the NUL and the x after it; without it the string would end at
  // "nul".
  std::vector<std::string> ids = {owned.ID, joined.ID, foreign.ID, "net_missing",
                                  std::string("nul\0x", 5)};
  ids.insert(ids.end(), odd.begin(), odd.end());
  ids.push_back(joined.ID);  // twice
  for (const std::string human : {"admin", "member", "other", "stranger"}) {
    auto got = svc->MemberNetworks(ctx, human, ids);
    ASSERT_TRUE(got) << got.error().Text();
    std::set<std::string> want;
    for (const auto& id : ids) {
      // PostgreSQL text cannot hold a NUL, so that id is not put to IsMember and is simply
      // expected to be absent from the answer.
      if (id.find('\0') == std::string::npos && svc->IsMember(ctx, id, human).value()) {
        want.insert(id);
      }
    }
    EXPECT_EQ(asSet(*got), want) << human;
    // asSet would hide a repeat, and joined.ID was asked for twice, so the size is compared as
    // well.
    EXPECT_EQ(got->size(), want.size()) << human << ": each network once";
  }
  // Owned as its admin, joined as a member, and the seven odd ones as their admin: 2 + 7 = 9.
  EXPECT_EQ(asSet(svc->MemberNetworks(ctx, "admin", ids).value()).size(), 2u + odd.size());
  EXPECT_TRUE(svc->MemberNetworks(ctx, "admin", {}).value().empty());
  auto empty = svc->MemberNetworks(ctx, "", ids);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid humanId");
}

// AreMembers answers each (network, human) pair as IsMember answers it alone, in the pairs'
// order, repeated pairs included; ids that need quoting in an array literal are ids like any
// other, and a pair with a NUL or an empty human is false without a query of its own.
TEST_F(NetworkTest, AreMembersAgreesWithIsMemberForEachPair) {
  Network owned = create("Owned", "admin");
  ASSERT_TRUE(svc->RemoveMember(ctx, owned.ID, "admin"));  // admin without a member row
  Network joined = create("Joined", "other");
  ASSERT_TRUE(svc->AddMembers(ctx, joined.ID, {"admin", "member", "a\"b", "{c,d}"}));
  std::vector<std::string> odd = {"a\"b", "c\\d", "e,f", "{g}", "h i", "NULL", ""};
  // Here the admin of the odd networks is "member", so the answers for "admin" and "member" differ
  // between networks and a mix-up of pairs would show.
  for (const auto& id : odd) {
    ASSERT_TRUE(pool->Exec(
        ctx, "INSERT INTO networks (id, name, admin_human_id) VALUES ($1, 'x', 'member')", {id}));
  }
  std::vector<std::string> networks = {owned.ID, joined.ID, "net_missing"};
  networks.insert(networks.end(), odd.begin(), odd.end());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& n : networks) {
    for (const std::string h : {"admin", "member", "other", "stranger", "a\"b", "{c,d}", "NULL"}) {
      pairs.emplace_back(n, h);
    }
  }
  pairs.emplace_back(joined.ID, "member");  // twice
  // Marks where the pairs comparable with IsMember end: 10 networks times 7 humans, plus one
  // repeat, is 71. The three added after it must be false.
  const size_t asked = pairs.size();
  pairs.emplace_back(joined.ID, "");
  pairs.emplace_back(std::string("nul\0x", 5), "member");
  // Length 8 keeps the NUL. If the text were cut there it would read "member", who does belong to
  // this network, and the answer would wrongly be true.
  pairs.emplace_back(joined.ID, std::string("member\0x", 8));
  auto got = svc->AreMembers(ctx, pairs);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), pairs.size());
  size_t members = 0;
  for (size_t i = 0; i < asked; ++i) {
    const auto& [n, h] = pairs[i];
    EXPECT_EQ((*got)[i], svc->IsMember(ctx, n, h).value()) << n << " " << h;
    // Counted because the comparison alone would also pass if both methods said false throughout;
    // the expected total is 14.
    members += (*got)[i] ? 1 : 0;
  }
  // owned: its admin; joined: its admin and four members; each odd one: its admin; the repeat
  EXPECT_EQ(members, 1u + 5u + odd.size() + 1u);
  for (size_t i = asked; i < pairs.size(); ++i) EXPECT_FALSE((*got)[i]) << i;
  EXPECT_TRUE(svc->AreMembers(ctx, {}).value().empty());
}

TEST_F(NetworkTest, ListForHumanGivesEachNetworkOnceWithMembers) {
  Network owned = create("Owned", "h");  // admin and member row: listed once
  Network joined = create("Joined", "other");
  Network elsewhere = create("Elsewhere", "other");
  ASSERT_TRUE(svc->AddMembers(ctx, joined.ID, {"h", "x"}));

  auto list = svc->ListForHuman(ctx, "h");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, Network> byID;
  for (const auto& n : *list) byID[n.ID] = n;
  ASSERT_TRUE(byID.count(owned.ID) && byID.count(joined.ID));
  EXPECT_EQ(byID[owned.ID].MemberHumanIds, std::vector<std::string>{"h"});
  // Each listed network carries its full member list, not just the human who was asked about.
  EXPECT_EQ(asSet(byID[joined.ID].MemberHumanIds), (std::set<std::string>{"other", "h", "x"}));
  EXPECT_EQ(byID[joined.ID].Name, "Joined");

  EXPECT_TRUE(svc->ListForHuman(ctx, "nobody")->empty());
  EXPECT_EQ(svc->ListForHuman(ctx, "").error().Text(), "invalid humanId");
}

TEST_F(NetworkTest, InvitationsUseTheNormalizedAddress) {
  Network n = create("Team", "admin");
  // Blanks around the address, capitals and a display name are all removed before storing.
  ASSERT_TRUE(svc->InviteByEmail(ctx, n.ID, {"  Alice@Example.COM ", "Bob <bob@example.com>"}));

  auto forNet = svc->ListInvitationsForNetwork(ctx, n.ID);
  ASSERT_TRUE(forNet);
  EXPECT_EQ(invitedEmails(*forNet),
            (std::set<std::string>{"alice@example.com", "bob@example.com"}));
  for (const auto& inv : *forNet) {
    EXPECT_EQ(inv.NetworkID, n.ID);
    EXPECT_EQ(inv.NetworkName, "Team");
  }

  // The look-up normalizes its argument in the same way, so a form that was never stored still
  // matches.
  auto forAlice = svc->ListInvitationsForEmail(ctx, "Alice <ALICE@example.com>");
  ASSERT_TRUE(forAlice);
  ASSERT_EQ(forAlice->size(), 1u);
  auto created = (*forAlice)[0].CreatedAt;

  // The name is read with the invitation; inviting again keeps the first invitation.
  ASSERT_TRUE(svc->SetName(ctx, n.ID, "Renamed"));
  ASSERT_TRUE(svc->InviteByEmail(ctx, n.ID, {"alice@example.com"}));
  forAlice = svc->ListInvitationsForEmail(ctx, "alice@example.com");
  ASSERT_EQ(forAlice->size(), 1u);
  EXPECT_EQ((*forAlice)[0].CreatedAt, created);
  EXPECT_EQ((*forAlice)[0].NetworkName, "Renamed");

  auto bad = svc->ListInvitationsForEmail(ctx, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid email: email empty");
}

TEST_F(NetworkTest, InviteByEmailStopsAtTheFirstInvalidAddress) {
  Network n = create("Team", "admin");
  // The same rule as for AddMembers: the first invitation stays, the second address fails, the
  // third is not tried.
  auto st = svc->InviteByEmail(ctx, n.ID, {"a@example.com", "Not \"An\" Address", "c@example.com"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "invalid email \"Not \\\"An\\\" Address\": mail: missing @ in address");
  // The cause is the address parser's own error, without the prefix that names the address. The
  // ASSERT protects the dereference below.
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Text(), "mail: missing @ in address");
  EXPECT_EQ(invitedEmails(svc->ListInvitationsForNetwork(ctx, n.ID).value()),
            std::set<std::string>{"a@example.com"});

  auto missing = svc->InviteByEmail(ctx, "net_missing", {"a@example.com"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("foreign key"), std::string::npos);
}

TEST_F(NetworkTest, AcceptAndRevoke) {
  Network n = create("Team", "admin");
  ASSERT_TRUE(svc->InviteByEmail(ctx, n.ID, {"dana@example.com", "eve@example.com"}));

  struct Bad {
    std::string email, human, want;
  };
  // The cases follow the order of checks: dana has an invitation, so the empty human is what fails
  // there, and a human without an invitation gets "not found".
  for (const auto& c : std::vector<Bad>{{"", "h", "invalid email: email empty"},
                                        {"dana@example.com", "", "invalid humanId"},
                                        {"nobody@example.com", "h-nobody", "not found"}}) {
    auto st = svc->AcceptInvitation(ctx, n.ID, c.email, c.human);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_TRUE(
      svc->AcceptInvitation(ctx, n.ID, "x@example.com", "h-x").error().Is(network::errNotFound));
  // A failed accept must leave neither a membership nor a used-up invitation behind.
  EXPECT_FALSE(svc->IsMember(ctx, n.ID, "h-nobody").value());
  EXPECT_EQ(svc->ListInvitationsForNetwork(ctx, n.ID)->size(), 2u) << "nothing was consumed";

  ASSERT_TRUE(svc->AcceptInvitation(ctx, n.ID, " DANA@example.com", "h-dana"));
  EXPECT_TRUE(svc->IsMember(ctx, n.ID, "h-dana").value());
  EXPECT_TRUE(svc->ListInvitationsForEmail(ctx, "dana@example.com")->empty());
  // Accepting consumes the invitation, so a second try is "not found" even though h-dana is a
  // member by now.
  auto twice = svc->AcceptInvitation(ctx, n.ID, "dana@example.com", "h-dana");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "not found");

  ASSERT_TRUE(svc->RevokeInvitation(ctx, n.ID, "Eve@Example.com"));
  EXPECT_TRUE(svc->ListInvitationsForNetwork(ctx, n.ID)->empty());
  EXPECT_TRUE(svc->RevokeInvitation(ctx, n.ID, "eve@example.com")) << "revoking nothing succeeds";
  // A missing invitation is fine to revoke, but an address that does not parse is still an error.
  EXPECT_EQ(svc->RevokeInvitation(ctx, n.ID, "eve").error().Text(),
            "invalid email: mail: missing @ in address");
}

TEST_F(NetworkTest, InvitationsGoWithTheirNetwork) {
  Network n = create("Gone", "admin");
  ASSERT_TRUE(svc->InviteByEmail(ctx, n.ID, {"f@example.com"}));
  // Invitations are then looked up by network and by address, so a leftover row would show either
  // way.
  ASSERT_TRUE(repo->remove(ctx, n.ID));
  EXPECT_TRUE(svc->ListInvitationsForNetwork(ctx, n.ID)->empty());
  EXPECT_TRUE(svc->ListInvitationsForEmail(ctx, "f@example.com")->empty());
}

// New succeeds with no server on the port, so the failure first appears in the calls. It must not
// be mistaken for a missing network, a "no", or an empty list.
TEST(NetworkStoreDown, DatabaseErrorsPassUnchanged) {
  auto pool =
      db::Pool::New("postgres://postgres@127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                    "/postgres?sslmode=disable&connect_timeout=5")
          .value();
  auto svc = network::NewService(pool);
  auto ctx = Context::Background();
  auto get = svc->GetByID(ctx, "net_x");
  ASSERT_FALSE(get);
  EXPECT_FALSE(get.error().Is(ErrNotFound));
  auto member = svc->IsMember(ctx, "net_x", "h");
  ASSERT_FALSE(member);
  EXPECT_FALSE(member.error().Text().empty());
  auto many = svc->MemberNetworks(ctx, "h", {"net_x"});
  ASSERT_FALSE(many);
  EXPECT_FALSE(many.error().Text().empty());
  pool->Close();
}

}  // namespace
