// pusherctl: sessions, networks, members and invitations from the command line, through the
// same components and settings as the service (REDIS_HOST, REDIS_PORT, REDIS_PASSWORD,
// CORVEX_POSTGRES_CONNECTION_URL).
// Failures are one line on standard error and a non-zero exit status.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/service_impl.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/version.h"
#include "internal/db/pool.h"
#include "internal/network/service.h"
#include "internal/redis/client.h"
#include "internal/utils/emails.h"
#include "internal/utils/settings.h"

namespace {

using namespace std::chrono_literals;

// Turns a command line into one stored action and then runs it against Redis or PostgreSQL. The
// command functions bind options to shared values and register a callback; parsing only fills
// those values and copies the command's body into `chosen`. runChosen then calls that body with a
// fresh Stores and a context that carries the time-out. withSessions and withNetworks sit between
// the two and open the one service the body needs. Bodies print results on standard output and
// return a status, so every command has to be registered before the parse and run after it.
constexpr int sessionDB = 4;
// One budget for the whole command: runChosen makes a single context from it, so a body that looks
// up a network and then changes it spends the same 30 s on both calls.
constexpr auto commandTimeout = 30s;

core::Result<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as not set, so the message names it here and not in a
  // later connection failure.
  if (v == nullptr || *v == '\0') return core::Fail(std::string(name) + " is not set");
  return std::string(v);
}

// Clients are made only for the store a command needs, so that session commands work without
// PostgreSQL and network commands without Redis.
struct Stores {
  // The member has the name of a namespace. Lookup before `::` passes over variables, so
  // redis::Options and redis::Client still mean the namespace inside this struct.
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<db::Pool> pool;

  // Builds the client on the first call and reuses it later. Whenever this succeeds `redis` is
  // non-null, which withSessions relies on when it dereferences the member.
  core::Result<std::unique_ptr<auth::authServiceImpl>> sessions() {
    if (!redis) {
      auto host = env("REDIS_HOST");
      if (!host) return core::Fail(host.error());
      auto port = utils::RedisPort();
      if (!port) return core::Fail(port.error());
      redis::Options opts;
      opts.addr = *host + ":" + std::to_string(*port);
      opts.password = utils::GetEnvOr("REDIS_PASSWORD", "");
      // The help texts in main spell out this database number, so they have to change together
      // with sessionDB.
      opts.db = sessionDB;
      // The bodies make their calls one after another, as sessionShow does with the record and
      // then the TTL.
      opts.poolSize = 1;
      redis = std::make_shared<redis::Client>(opts);
    }
    return std::make_unique<auth::authServiceImpl>(redis, nullptr, "");
  }

  // `pool` is assigned only once opening has succeeded. After a failure it stays null, and the
  // destructor has nothing to close.
  core::Result<std::unique_ptr<network::Service>> networks() {
    if (!pool) {
      auto url = env("CORVEX_POSTGRES_CONNECTION_URL");
      if (!url) return core::Fail(url.error());
      auto p = db::Pool::New(*url);
      if (!p) return core::Fail(p.error(), "error opening the database");
      pool = *p;
    }
    return network::NewService(pool);
  }

  // Runs at the end of the inner block in runChosen. The service that was given the pool is a
  // local of the withNetworks wrapper, so it is already destroyed when the pool is closed.
  ~Stores() {
    if (pool) pool->Close();
  }
};

// Formats in UTC with exactly six fraction digits by splitting the time into whole seconds and
// leftover microseconds. For example, 1500000 us after the epoch gives 1 and 500000, printed as
// 1970-01-01T00:00:01.500000Z.
std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder. For
  // -1 us the split is 0 s and -1; borrowing a second makes it -1 s and 999999, which prints as
  // 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Writing starts at the terminator strftime left at position n. The zero padding carries the
  // value: 42 us must read .000042, while an unpadded .42 would mean 420000 us.
  std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", frac);
  return buf;
}

// A network without members still gets member_human_ids, as an empty array, so readers of the JSON
// can count on the key.
boost::json::value toJSON(const network::Network& n) {
  boost::json::array members;
  for (const auto& m : n.MemberHumanIds) members.emplace_back(m);
  return {{"id", n.ID},
          {"name", n.Name},
          {"admin_human_id", n.AdminHumanId},
          {"member_human_ids", std::move(members)},
          {"created_at", formatTime(n.CreatedAt)}};
}

// printJSONList picks between this overload and the one for networks by element type; a new
// listable type needs its own toJSON declared above that template.
boost::json::value toJSON(const network::Invitation& i) {
  return {{"network_id", i.NetworkID},
          {"network_name", i.NetworkName},
          {"email", i.Email},
          {"created_at", formatTime(i.CreatedAt)}};
}

// Labels are padded to twelve columns so the values line up. Each member has its own line, and a
// network with none ends after created_at.
void printNetwork(const network::Network& n) {
  std::cout << "id          " << n.ID << "\n"
            << "name        " << n.Name << "\n"
            << "admin       " << n.AdminHumanId << "\n"
            << "created_at  " << formatTime(n.CreatedAt) << "\n";
  for (const auto& m : n.MemberHumanIds) std::cout << "member      " << m << "\n";
}

// Prints the whole list as one array on one line; an empty list prints [] and not nothing, so the
// output stays valid JSON.
template <class T>
void printJSONList(const std::vector<T>& items) {
  boost::json::array out;
  for (const auto& item : items) out.push_back(toJSON(item));
  std::cout << boost::json::serialize(out) << "\n";
}

// The schema may lack our foreign keys, so a missing network is found by looking, not by a
// constraint's error.
core::Result<network::Network> existingNetwork(network::Service& svc, const core::Context& ctx,
                                               const std::string& id) {
  // Only the not-found error is replaced, by one that carries the id. Any other failure, such as a
  // time-out, passes through unchanged, and callers must not take it for a missing network.
  auto n = svc.GetByID(ctx, id);
  if (!n && n.error().Is(network::ErrNotFound)) return core::Fail("network not found: " + id);
  return n;
}

// Looks for the address by scanning the network's invitations. The match is exact against the
// normalized form, so it depends on the listed addresses being normalized too. The failure message
// shows that form, which may differ from what was typed.
core::Status existingInvitation(network::Service& svc, const core::Context& ctx,
                                const std::string& id, const std::string& email) {
  auto normalized = utils::NormalizeEmail(email);
  if (!normalized) return {};  // the service's own check names the problem
  auto list = svc.ListInvitationsForNetwork(ctx, id);
  if (!list) return core::Fail(list.error());
  for (const auto& i : *list) {
    if (i.Email == *normalized) return {};
  }
  return core::Fail("invitation not found: " + *normalized + " in network " + id);
}

// A command's body, run once parsing has succeeded; its status decides the exit code.
using Action = std::function<core::Status(const core::Context&, Stores&)>;

// Parsing `cmd` makes `body` the one to run.
void onChosen(CLI::App* cmd, Action& chosen, Action body) {
  // The callback only stores the body; nothing is opened or run during the parse, so a usage error
  // leaves both stores untouched. `chosen` is held by reference and must outlive the parse.
  cmd->callback([&chosen, body = std::move(body)] { chosen = body; });
}

// The bodies of the session commands and of the network commands: each gets its service, made
// on first use, and a failure to make it is the command's.
using SessionBody =
    std::function<core::Status(const core::Context&, auth::authServiceImpl&, redis::Client&)>;
using NetworkBody = std::function<core::Status(const core::Context&, network::Service&)>;

// Adapts a session body to the Action shape. The service lives until the body returns, and the
// body also gets the very client the service uses, so direct reads go to the same database.
Action withSessions(SessionBody body) {
  return [body = std::move(body)](const core::Context& ctx, Stores& stores) -> core::Status {
    auto svc = stores.sessions();
    if (!svc) return core::Fail(svc.error());
    return body(ctx, **svc, *stores.redis);
  };
}

// The counterpart for PostgreSQL; no client is passed on, since the network bodies do all their
// work through the service.
Action withNetworks(NetworkBody body) {
  return [body = std::move(body)](const core::Context& ctx, Stores& stores) -> core::Status {
    auto svc = stores.networks();
    if (!svc) return core::Fail(svc.error());
    return body(ctx, **svc);
  };
}

// One function a command: each adds its command to its group, with the options it reads; the
// values live as long as the parser, which owns the body that holds them.

void sessionCreate(CLI::App& group, Action& chosen) {
  struct Values {
    std::string email, humanId;
  };
  // The parser writes into these fields long after this function has returned, so they cannot be
  // plain locals. Copying the body into `chosen` copies the pointer, not the values, and so it
  // sees what the parse filled in. The other commands follow the same pattern.
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("create", "Create a session; prints its token");
  cmd->add_option("--email", v->email, "E-mail address of the human")->required();
  cmd->add_option("--human-id", v->humanId, "Human id")->required();
  auto body = [v](const core::Context& ctx, auth::authServiceImpl& svc,
                  redis::Client&) -> core::Status {
    auto t = svc.createSession(ctx, v->email, v->humanId);
    if (!t) return core::Fail(t.error());
    // The token is the only thing on standard output, so a shell can capture it as it is.
    std::cout << *t << "\n";
    return {};
  };
  onChosen(cmd, chosen, withSessions(std::move(body)));
}

void sessionShow(CLI::App& group, Action& chosen) {
  struct Values {
    std::string token;
    bool json = false;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("show", "Show a session's record and lifetime");
  cmd->add_option("token", v->token, "Session token")->required();
  cmd->add_flag("--json", v->json, "Print JSON");
  auto body = [v](const core::Context& ctx, auth::authServiceImpl& svc,
                  redis::Client& redis) -> core::Status {
    // The record is fetched before the lifetime, so a token without a usable session fails with
    // the service's error and the TTL is never asked for.
    auto s = svc.GetSession(ctx, v->token);
    if (!s) return core::Fail(s.error());
    // The service offers no lifetime here, so the client is asked directly, with the bare token as
    // the key.
    auto ttl = redis.Ttl(ctx, v->token);
    if (!ttl) return core::Fail(ttl.error(), "error checking session TTL");
    if (v->json) {
      boost::json::object out{{"email", s->Email}, {"human_id", s->HumanId}, {"ttl_seconds", *ttl}};
      std::cout << boost::json::serialize(out) << "\n";
    } else {
      std::cout << "email       " << s->Email << "\n"
                << "human_id    " << s->HumanId << "\n"
                << "expires_in  " << *ttl << "s\n";
    }
    return {};
  };
  onChosen(cmd, chosen, withSessions(std::move(body)));
}

void sessionExtend(CLI::App& group, Action& chosen) {
  auto token = std::make_shared<std::string>();
  // The 15 and 3 days are only help text. No limit is passed to ExtendSession, so this wording has
  // to follow the service if its limits change.
  auto* cmd = group.add_subcommand("extend", "Renew a session to 15 days when under 3 days remain");
  cmd->add_option("token", *token, "Session token")->required();
  auto body = [token](const core::Context& ctx, auth::authServiceImpl& svc,
                      redis::Client&) -> core::Status { return svc.ExtendSession(ctx, *token); };
  onChosen(cmd, chosen, withSessions(std::move(body)));
}

void sessionSignout(CLI::App& group, Action& chosen) {
  auto token = std::make_shared<std::string>();
  auto* cmd = group.add_subcommand("signout", "Remove a session");
  cmd->add_option("token", *token, "Session token")->required();
  // The service's status is the command's whole result; success prints nothing and shows only as
  // exit status 0.
  onChosen(
      cmd, chosen,
      withSessions([token](const core::Context& ctx, auth::authServiceImpl& svc,
                           redis::Client&) -> core::Status { return svc.SignOut(ctx, *token); }));
}

void networkCreate(CLI::App& group, Action& chosen) {
  struct Values {
    std::string name, admin;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("create", "Create a network; prints its id");
  cmd->add_option("--name", v->name, "Display name")->required();
  cmd->add_option("--admin", v->admin, "Human id of the admin")->required();
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    auto n = svc.Create(ctx, v->name, v->admin);
    if (!n) return core::Fail(n.error());
    // Printed alone, like a new session's token, so that the id can be fed to the next command.
    std::cout << n->ID << "\n";
    return {};
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void networkShow(CLI::App& group, Action& chosen) {
  struct Values {
    std::string id;
    bool json = false;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("show", "Show a network with its members");
  cmd->add_option("id", v->id, "Network id")->required();
  cmd->add_flag("--json", v->json, "Print JSON");
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    auto n = existingNetwork(svc, ctx, v->id);
    if (!n) return core::Fail(n.error());
    if (v->json) {
      std::cout << boost::json::serialize(toJSON(*n)) << "\n";
    } else {
      printNetwork(*n);
    }
    return {};
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void networkRename(CLI::App& group, Action& chosen) {
  struct Values {
    std::string id, name;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("rename", "Rename a network");
  cmd->add_option("id", v->id, "Network id")->required();
  cmd->add_option("name", v->name, "New display name")->required();
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    // Only existence matters here, and the fetched network is dropped at the end of the if. The
    // rename goes on by id.
    if (auto n = existingNetwork(svc, ctx, v->id); !n) return core::Fail(n.error());
    return svc.SetName(ctx, v->id, v->name);
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void networkList(CLI::App& group, Action& chosen) {
  struct Values {
    std::string human;
    bool json = false;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("list", "Networks a human administers or belongs to");
  cmd->add_option("--human", v->human, "Human id")->required();
  cmd->add_flag("--json", v->json, "Print JSON");
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    auto list = svc.ListForHuman(ctx, v->human);
    if (!list) return core::Fail(list.error());
    if (v->json) {
      printJSONList(*list);
      return {};
    }
    // One network per line with tab-separated fields; an empty list prints nothing in this form.
    for (const auto& n : *list) {
      std::cout << n.ID << "\t" << n.Name << "\tadmin=" << n.AdminHumanId << "\tmembers=";
      for (size_t i = 0; i < n.MemberHumanIds.size(); ++i) {
        // The comma goes before every id but the first: three members give members=a,b,c, and none
        // gives an empty members= field.
        std::cout << (i ? "," : "") << n.MemberHumanIds[i];
      }
      std::cout << "\n";
    }
    return {};
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void memberAdd(CLI::App& group, Action& chosen) {
  struct Values {
    std::string id;
    std::vector<std::string> humans;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("add", "Add humans to a network");
  cmd->add_option("id", v->id, "Network id")->required();
  // Binding to a vector lets this positional take one or more ids, so it has to come after the
  // single network id.
  cmd->add_option("humans", v->humans, "Human ids")->required();
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    if (auto n = existingNetwork(svc, ctx, v->id); !n) return core::Fail(n.error());
    // All ids go to the service in one call and the report follows only on success, so a failure
    // prints no "added" line at all. The report follows the arguments, so an id given twice is
    // listed twice.
    if (auto st = svc.AddMembers(ctx, v->id, v->humans); !st) return st;
    for (const auto& h : v->humans) std::cout << "added " << h << " to network " << v->id << "\n";
    return {};
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void memberRemove(CLI::App& group, Action& chosen) {
  struct Values {
    std::string id, human;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("remove", "Remove a human from a network");
  cmd->add_option("id", v->id, "Network id")->required();
  cmd->add_option("human", v->human, "Human id")->required();
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    auto n = existingNetwork(svc, ctx, v->id);
    if (!n) return core::Fail(n.error());
    // A reference into `n`, so the fetched result has to stay in scope until the search is done.
    const auto& members = n->MemberHumanIds;
    // An empty id skips the search and goes on to the service, whose answer then becomes the
    // result. Any other id must match a listed member exactly.
    if (!v->human.empty() && std::find(members.begin(), members.end(), v->human) == members.end()) {
      return core::Fail("member not found: " + v->human + " in network " + v->id);
    }
    return svc.RemoveMember(ctx, v->id, v->human);
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void inviteSend(CLI::App& group, Action& chosen) {
  struct Values {
    std::string id;
    std::vector<std::string> emails;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("send", "Invite e-mail addresses to a network");
  cmd->add_option("id", v->id, "Network id")->required();
  cmd->add_option("emails", v->emails, "E-mail addresses")->required();
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    // A bad address is named before a missing network; the service's check says how, and
    // fails before it writes anything.
    for (const auto& e : v->emails) {
      // Just this one address is passed, so no valid one before it can be invited by this call.
      // With a good address followed by two bad ones, the first bad one is reported and the loop
      // ends.
      if (!utils::NormalizeEmail(e)) return svc.InviteByEmail(ctx, v->id, {e});
    }
    if (auto n = existingNetwork(svc, ctx, v->id); !n) return core::Fail(n.error());
    if (auto st = svc.InviteByEmail(ctx, v->id, v->emails); !st) return st;
    for (const auto& e : v->emails) {
      // The dereference holds because the first loop has already returned for any address that
      // does not normalize. The line shows the normalized form, not the one typed.
      std::cout << "invited " << *utils::NormalizeEmail(e) << " to network " << v->id << "\n";
    }
    return {};
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void inviteList(CLI::App& group, Action& chosen) {
  struct Values {
    std::string network, email;
    bool json = false;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("list", "Pending invitations of a network or address");
  auto* byNetwork = cmd->add_option("--network", v->network, "Network id");
  auto* byEmail = cmd->add_option("--email", v->email, "E-mail address");
  // Rejects both options together during the parse; giving neither is still possible and is caught
  // in the callback below.
  byNetwork->excludes(byEmail);
  cmd->add_flag("--json", v->json, "Print JSON");
  auto body = [v, byNetwork](const core::Context& ctx, network::Service& svc) -> core::Status {
    // count() tells whether the option was given at all, so an empty value still selects the
    // network branch. The option objects belong to the parser, which is still alive in main when
    // the body runs.
    if (byNetwork->count()) {
      if (auto n = existingNetwork(svc, ctx, v->network); !n) return core::Fail(n.error());
    }
    auto list = byNetwork->count() ? svc.ListInvitationsForNetwork(ctx, v->network)
                                   : svc.ListInvitationsForEmail(ctx, v->email);
    if (!list) return core::Fail(list.error());
    if (v->json) {
      printJSONList(*list);
      return {};
    }
    // The header is printed for an empty list too, unlike in the network list.
    std::cout << "NETWORK\tNAME\tEMAIL\tINVITED\n";
    for (const auto& i : *list) {
      std::cout << i.NetworkID << "\t" << i.NetworkName << "\t" << i.Email << "\t"
                << formatTime(i.CreatedAt) << "\n";
    }
    return {};
  };
  // Takes the place of onChosen because the options need one more check. The body is wrapped by
  // withNetworks up front and copied to `chosen` only if the check passes.
  cmd->callback([&chosen, run = withNetworks(std::move(body)), byNetwork, byEmail] {
    // As excludes() rules out a sum of 2, this catches 0. ValidationError is a ParseError, so main
    // reports it like any other usage mistake.
    if (byNetwork->count() + byEmail->count() != 1) {
      throw CLI::ValidationError("invite list", "give either --network or --email");
    }
    chosen = run;
  });
}

void inviteAccept(CLI::App& group, Action& chosen) {
  struct Values {
    std::string id, email, human;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("accept", "Accept an invitation: the human becomes a member");
  cmd->add_option("id", v->id, "Network id")->required();
  cmd->add_option("email", v->email, "Invited e-mail address")->required();
  cmd->add_option("human", v->human, "Human id of the new member")->required();
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    // The checks go from the outside in: a missing network is named first, then a missing
    // invitation, and only then is anything changed.
    if (auto n = existingNetwork(svc, ctx, v->id); !n) return core::Fail(n.error());
    if (auto st = existingInvitation(svc, ctx, v->id, v->email); !st) return st;
    // existingInvitation lets an address that does not normalize pass, so this call has to reject
    // it; the message below dereferences the normalized address on the strength of that.
    if (auto st = svc.AcceptInvitation(ctx, v->id, v->email, v->human); !st) return st;
    std::cout << v->human << " is a member of network " << v->id << " (invitation of "
              << *utils::NormalizeEmail(v->email) << ")\n";
    return {};
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

void inviteRevoke(CLI::App& group, Action& chosen) {
  struct Values {
    std::string id, email;
  };
  auto v = std::make_shared<Values>();
  auto* cmd = group.add_subcommand("revoke", "Withdraw an invitation");
  cmd->add_option("id", v->id, "Network id")->required();
  cmd->add_option("email", v->email, "Invited e-mail address")->required();
  auto body = [v](const core::Context& ctx, network::Service& svc) -> core::Status {
    if (auto n = existingNetwork(svc, ctx, v->id); !n) return core::Fail(n.error());
    if (auto st = existingInvitation(svc, ctx, v->id, v->email); !st) return st;
    // Reached only with the invitation found, or with an address that does not normalize, which is
    // left for the service to judge.
    return svc.RevokeInvitation(ctx, v->id, v->email);
  };
  onChosen(cmd, chosen, withNetworks(std::move(body)));
}

// Runs the chosen command against the stores it opens, within the command time-out; a failure
// is one line on standard error and status 1.
int runChosen(const Action& chosen) {
  core::Status st;
  {
    // The inner block ends the stores' life, and so closes the pool, before the result is
    // reported; `st` is declared outside it to survive.
    Stores stores;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), commandTimeout);
    try {
      st = chosen(ctx, stores);
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failed status, so it takes the same reporting path and
      // cancel() below still runs.
      st = core::Fail(std::string(e.what()));
    }
    cancel();
  }
  // Flushed before the error is written, so that on a shared terminal the command's output comes
  // ahead of the message.
  std::cout.flush();
  if (!st) {
    std::cerr << "pusherctl: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Operator tool for sessions, networks, members and invitations."};
  app.footer(
      "Settings come from the environment: REDIS_HOST (sessions, database 4), REDIS_PORT\n"
      "(default 6379), REDIS_PASSWORD (default none) and CORVEX_POSTGRES_CONNECTION_URL\n"
      "(networks, members, invitations).");
  app.set_version_flag("--version", std::string("pusherctl ") + core::Version(),
                       "Print the version and exit");
  // Starts empty, and a callback is what fills it; after the parse, emptiness means that no
  // command was picked. It has to exist before the registrations below, which keep a reference to
  // it.
  Action chosen;

  auto* session = app.add_subcommand("session", "Sessions in Redis database 4");
  sessionCreate(*session, chosen);
  sessionShow(*session, chosen);
  sessionExtend(*session, chosen);
  sessionSignout(*session, chosen);

  auto* network = app.add_subcommand("network", "Networks in PostgreSQL");
  networkCreate(*network, chosen);
  networkShow(*network, chosen);
  networkRename(*network, chosen);
  networkList(*network, chosen);

  auto* member = app.add_subcommand("member", "Members of a network");
  memberAdd(*member, chosen);
  memberRemove(*member, chosen);

  auto* invite = app.add_subcommand("invite", "Invitations to networks by e-mail address");
  inviteSend(*invite, chosen);
  inviteList(*invite, chosen);
  inviteAccept(*invite, chosen);
  inviteRevoke(*invite, chosen);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Requests for help and for the version arrive here as well, since CLI11 throws them as
    // ParseErrors; exit() prints what fits and returns 0 for those and a non-zero code for real
    // mistakes.
    return app.exit(e);
  }
  if (!chosen) {
    // A command group without its command: show what it offers.
    CLI::App* group = &app;
    while (!group->get_subcommands().empty()) group = group->get_subcommands().front();
    // Without a filter, get_subcommands() returns those met in the parse. So `pusherctl session`
    // shows the help of that group, and a bare `pusherctl` that of the whole tool.
    std::cerr << "pusherctl: a command is required\n\n" << group->help();
    // Kept apart from status 1, which runChosen returns when a command ran and failed.
    return 2;
  }
  return runChosen(chosen);
}
