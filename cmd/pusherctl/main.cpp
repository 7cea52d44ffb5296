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

// Turns one command line into one operation on the session or network services. Parsing does no
// store work: the chosen command's callback only saves a closure in `action`, and `main` runs it
// afterwards with a deadline and an empty `Stores`. The closure asks `Stores` for the service it
// needs, which connects on first use, then checks that what it names exists, calls the service and
// prints the result. Parsed values reach the closures through variables local to `main`, so
// parsing must finish before the action runs. Errors travel back as `core::Status` and are printed
// in one place.
constexpr int sessionDB = 4;
// One budget for the whole command, not per call: the existence checks and the final write draw on
// the same 30 seconds.
constexpr auto commandTimeout = 30s;

// An empty variable counts as unset, so `REDIS_HOST=` fails here with the variable's name instead
// of later as a connection error.
core::Result<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return core::Fail(std::string(name) + " is not set");
  return std::string(v);
}

// Clients are made only for the store a command needs, so that session commands work without
// PostgreSQL and network commands without Redis.
struct Stores {
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<db::Pool> pool;

  // The client stays in `redis` after the first call, and callers may use it directly once this
  // has succeeded. On a failed setting `redis` stays null, so a later call would try again.
  core::Result<std::unique_ptr<auth::authServiceImpl>> sessions() {
    if (!redis) {
      auto host = env("REDIS_HOST");
      if (!host) return core::Fail(host.error());
      auto port = utils::RedisPort();
      if (!port) return core::Fail(port.error());
      redis::Options opts;
      opts.addr = *host + ":" + std::to_string(*port);
      opts.password = utils::GetEnvOr("REDIS_PASSWORD", "");
      opts.db = sessionDB;
      // An action makes its Redis calls one after another on a single thread, so one connection is
      // enough.
      opts.poolSize = 1;
      redis = std::make_shared<redis::Client>(opts);
    }
    return std::make_unique<auth::authServiceImpl>(redis, nullptr, "");
  }

  // Works like `sessions()`: `pool` is assigned only after the pool has opened, so a failure
  // leaves it null and the destructor has nothing to close.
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

  // A command that never asked for networks has no pool, hence the test. The services handed out
  // are locals of the action, so they are gone before the pool is closed here.
  ~Stores() {
    if (pool) pool->Close();
  }
};

// Gives UTC with exactly six fractional digits. 1500000 microseconds after the epoch splits into 1
// second and 500000, giving 1970-01-01T00:00:01.500000Z.
std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, secs is 0 and frac is -1; borrowing a second makes them -1 and 999999, which
  // prints as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // `strftime` returns the length without the terminator, so writing at `buf + n` replaces that
  // terminator with the fraction. The zero padding matters: 1500 microseconds must read .001500,
  // not .1500.
  std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", frac);
  return buf;
}

// The braced list of name and value pairs becomes a JSON object. The members are built as an array
// first, so a network without members shows `[]` rather than lacking the key.
boost::json::value toJSON(const network::Network& n) {
  boost::json::array members;
  for (const auto& m : n.MemberHumanIds) members.emplace_back(m);
  return {{"id", n.ID},
          {"name", n.Name},
          {"admin_human_id", n.AdminHumanId},
          {"member_human_ids", std::move(members)},
          {"created_at", formatTime(n.CreatedAt)}};
}

boost::json::value toJSON(const network::Invitation& i) {
  return {{"network_id", i.NetworkID},
          {"network_name", i.NetworkName},
          {"email", i.Email},
          {"created_at", formatTime(i.CreatedAt)}};
}

void printNetwork(const network::Network& n) {
  std::cout << "id          " << n.ID << "\n"
            << "name        " << n.Name << "\n"
            << "admin       " << n.AdminHumanId << "\n"
            << "created_at  " << formatTime(n.CreatedAt) << "\n";
  for (const auto& m : n.MemberHumanIds) std::cout << "member      " << m << "\n";
}

// Picks the `toJSON` overload by element type. An overload added in this namespace for a type from
// another namespace must be declared above this template, or the call won't find it. An empty list
// prints `[]`, so the output is valid JSON either way.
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
  auto n = svc.GetByID(ctx, id);
  // Only the not-found error is reworded to name the id; other errors, such as a lost connection
  // or the deadline, pass through unchanged.
  if (!n && n.error().Is(network::ErrNotFound)) return core::Fail("network not found: " + id);
  return n;
}

// Succeeds when the network's list holds the address. It compares the normalised form, because the
// operator may type the address differently from how it is listed. A malformed address also yields
// success, so callers must go on to the service call, which reports it.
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

// Runs `action` once parsing has succeeded; the status decides the exit code.
using Action = std::function<core::Status(const core::Context&, Stores&)>;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Operator tool for sessions, networks, members and invitations."};
  app.footer(
      "Settings come from the environment: REDIS_HOST (sessions, database 4), REDIS_PORT\n"
      "(default 6379), REDIS_PASSWORD (default none) and CORVEX_POSTGRES_CONNECTION_URL\n"
      "(networks, members, invitations).");
  app.set_version_flag("--version", std::string("pusherctl ") + core::Version(),
                       "Print the version and exit");
  // Stays empty until a command's callback runs; the test after parsing relies on that to notice a
  // group given without a command.
  Action action;
  bool json = false;
  // Several commands bind the same variable, for example `id` and `human`. The closures capture
  // these by reference and read them only when run, so they must outlive `action`.
  std::string email, humanId, token, id, name, admin, human, networkFilter, emailFilter;
  std::vector<std::string> humans, emails;

  // session ...
  auto* session = app.add_subcommand("session", "Sessions in Redis database 4");

  auto* sessionCreate = session->add_subcommand("create", "Create a session; prints its token");
  sessionCreate->add_option("--email", email, "E-mail address of the human")->required();
  sessionCreate->add_option("--human-id", humanId, "Human id")->required();
  sessionCreate->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.sessions();
      if (!svc) return core::Fail(svc.error());
      auto t = (*svc)->createSession(ctx, email, humanId);
      if (!t) return core::Fail(t.error());
      std::cout << *t << "\n";
      return {};
    };
  });

  auto* sessionShow = session->add_subcommand("show", "Show a session's record and lifetime");
  sessionShow->add_option("token", token, "Session token")->required();
  sessionShow->add_flag("--json", json, "Print JSON");
  sessionShow->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.sessions();
      if (!svc) return core::Fail(svc.error());
      auto s = (*svc)->GetSession(ctx, token);
      if (!s) return core::Fail(s.error());
      // `stores.redis` is set because `sessions()` succeeded above. The session is read first, so
      // a failed lookup is reported by the service before the lifetime is asked for.
      auto ttl = stores.redis->Ttl(ctx, token);
      if (!ttl) return core::Fail(ttl.error(), "error checking session TTL");
      if (json) {
        boost::json::object out{
            {"email", s->Email}, {"human_id", s->HumanId}, {"ttl_seconds", *ttl}};
        std::cout << boost::json::serialize(out) << "\n";
      } else {
        std::cout << "email       " << s->Email << "\n"
                  << "human_id    " << s->HumanId << "\n"
                  << "expires_in  " << *ttl << "s\n";
      }
      return {};
    };
  });

  auto* sessionExtend =
      session->add_subcommand("extend", "Renew a session to 15 days when under 3 days remain");
  sessionExtend->add_option("token", token, "Session token")->required();
  sessionExtend->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.sessions();
      if (!svc) return core::Fail(svc.error());
      // The service decides whether a renewal is due, and only its status comes back, so success
      // prints nothing and does not tell whether the lifetime changed.
      return (*svc)->ExtendSession(ctx, token);
    };
  });

  auto* sessionSignout = session->add_subcommand("signout", "Remove a session");
  sessionSignout->add_option("token", token, "Session token")->required();
  sessionSignout->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.sessions();
      if (!svc) return core::Fail(svc.error());
      return (*svc)->SignOut(ctx, token);
    };
  });

  // network ...
  auto* net = app.add_subcommand("network", "Networks in PostgreSQL");

  auto* netCreate = net->add_subcommand("create", "Create a network; prints its id");
  netCreate->add_option("--name", name, "Display name")->required();
  netCreate->add_option("--admin", admin, "Human id of the admin")->required();
  netCreate->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      auto n = (*svc)->Create(ctx, name, admin);
      if (!n) return core::Fail(n.error());
      std::cout << n->ID << "\n";
      return {};
    };
  });

  auto* netShow = net->add_subcommand("show", "Show a network with its members");
  netShow->add_option("id", id, "Network id")->required();
  netShow->add_flag("--json", json, "Print JSON");
  netShow->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      auto n = existingNetwork(**svc, ctx, id);
      if (!n) return core::Fail(n.error());
      if (json) {
        std::cout << boost::json::serialize(toJSON(*n)) << "\n";
      } else {
        printNetwork(*n);
      }
      return {};
    };
  });

  auto* netRename = net->add_subcommand("rename", "Rename a network");
  netRename->add_option("id", id, "Network id")->required();
  netRename->add_option("name", name, "New display name")->required();
  netRename->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      // Only the success of the lookup matters here; the record is dropped. The check makes an
      // unknown id a clear error whatever `SetName` does with one.
      if (auto n = existingNetwork(**svc, ctx, id); !n) return core::Fail(n.error());
      return (*svc)->SetName(ctx, id, name);
    };
  });

  auto* netList = net->add_subcommand("list", "Networks a human administers or belongs to");
  netList->add_option("--human", human, "Human id")->required();
  netList->add_flag("--json", json, "Print JSON");
  netList->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      auto list = (*svc)->ListForHuman(ctx, human);
      if (!list) return core::Fail(list.error());
      if (json) {
        printJSONList(*list);
        return {};
      }
      for (const auto& n : *list) {
        std::cout << n.ID << "\t" << n.Name << "\tadmin=" << n.AdminHumanId << "\tmembers=";
        // Members are joined with commas and none trails: h1 and h2 give `members=h1,h2`, and a
        // network without members ends in a bare `members=`.
        for (size_t i = 0; i < n.MemberHumanIds.size(); ++i) {
          std::cout << (i ? "," : "") << n.MemberHumanIds[i];
        }
        std::cout << "\n";
      }
      return {};
    };
  });

  // member ...
  auto* member = app.add_subcommand("member", "Members of a network");

  auto* memberAdd = member->add_subcommand("add", "Add humans to a network");
  memberAdd->add_option("id", id, "Network id")->required();
  // A vector positional takes the remaining arguments, so it must be declared after `id`: `member
  // add n1 h1 h2` sets `id` to n1 and `humans` to h1 and h2.
  memberAdd->add_option("humans", humans, "Human ids")->required();
  memberAdd->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      if (auto n = existingNetwork(**svc, ctx, id); !n) return core::Fail(n.error());
      return (*svc)->AddMembers(ctx, id, humans);
    };
  });

  auto* memberRemove = member->add_subcommand("remove", "Remove a human from a network");
  memberRemove->add_option("id", id, "Network id")->required();
  memberRemove->add_option("human", human, "Human id")->required();
  memberRemove->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      auto n = existingNetwork(**svc, ctx, id);
      if (!n) return core::Fail(n.error());
      const auto& members = n->MemberHumanIds;
      // The member list from the existence check is reused, so a stranger to the network is an
      // error rather than a silent success. An empty id skips this test and is left to the service
      // to judge.
      if (!human.empty() && std::find(members.begin(), members.end(), human) == members.end()) {
        return core::Fail("member not found: " + human + " in network " + id);
      }
      return (*svc)->RemoveMember(ctx, id, human);
    };
  });

  // invite ...
  auto* invite = app.add_subcommand("invite", "Invitations to networks by e-mail address");

  auto* inviteSend = invite->add_subcommand("send", "Invite e-mail addresses to a network");
  inviteSend->add_option("id", id, "Network id")->required();
  inviteSend->add_option("emails", emails, "E-mail addresses")->required();
  inviteSend->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      // A bad address is named before a missing network; the service's check says how, and
      // fails before it writes anything.
      for (const auto& e : emails) {
        // Passes on only the first malformed address. With a good address followed by a bad one,
        // the call carries just the bad one, so the good one is not invited either.
        if (!utils::NormalizeEmail(e)) return (*svc)->InviteByEmail(ctx, id, {e});
      }
      if (auto n = existingNetwork(**svc, ctx, id); !n) return core::Fail(n.error());
      return (*svc)->InviteByEmail(ctx, id, emails);
    };
  });

  auto* inviteList = invite->add_subcommand("list", "Pending invitations of a network or address");
  auto* byNetwork = inviteList->add_option("--network", networkFilter, "Network id");
  auto* byEmail = inviteList->add_option("--email", emailFilter, "E-mail address");
  // The parser itself refuses both options together; the count test in the callback is what
  // catches neither being given.
  byNetwork->excludes(byEmail);
  inviteList->add_flag("--json", json, "Print JSON");
  inviteList->callback([&] {
    if (byNetwork->count() + byEmail->count() != 1) {
      // Thrown while `app.parse` is running, so it is caught as a parse error and reported as
      // wrong usage, before any store is opened.
      throw CLI::ValidationError("invite list", "give either --network or --email");
    }
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      // The choice goes by whether the option was given, not by its text, so an empty `--network`
      // value still selects the network query. Only that branch has a record whose existence can
      // be checked first.
      if (byNetwork->count()) {
        if (auto n = existingNetwork(**svc, ctx, networkFilter); !n) return core::Fail(n.error());
      }
      auto list = byNetwork->count() ? (*svc)->ListInvitationsForNetwork(ctx, networkFilter)
                                     : (*svc)->ListInvitationsForEmail(ctx, emailFilter);
      if (!list) return core::Fail(list.error());
      if (json) {
        printJSONList(*list);
        return {};
      }
      for (const auto& i : *list) {
        std::cout << i.NetworkID << "\t" << i.NetworkName << "\t" << i.Email << "\t"
                  << formatTime(i.CreatedAt) << "\n";
      }
      return {};
    };
  });

  auto* inviteAccept =
      invite->add_subcommand("accept", "Accept an invitation: the human becomes a member");
  inviteAccept->add_option("id", id, "Network id")->required();
  inviteAccept->add_option("email", email, "Invited e-mail address")->required();
  inviteAccept->add_option("human", human, "Human id of the new member")->required();
  inviteAccept->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      if (auto n = existingNetwork(**svc, ctx, id); !n) return core::Fail(n.error());
      // The order decides which error the operator sees: a missing network is named before a
      // missing invitation. A malformed address passes this check and is refused by the call
      // below.
      if (auto st = existingInvitation(**svc, ctx, id, email); !st) return st;
      return (*svc)->AcceptInvitation(ctx, id, email, human);
    };
  });

  auto* inviteRevoke = invite->add_subcommand("revoke", "Withdraw an invitation");
  inviteRevoke->add_option("id", id, "Network id")->required();
  inviteRevoke->add_option("email", email, "Invited e-mail address")->required();
  inviteRevoke->callback([&] {
    action = [&](const core::Context& ctx, Stores& stores) -> core::Status {
      auto svc = stores.networks();
      if (!svc) return core::Fail(svc.error());
      if (auto n = existingNetwork(**svc, ctx, id); !n) return core::Fail(n.error());
      // Without this look-up, the outcome for an address that was never invited would rest on what
      // `RevokeInvitation` reports.
      if (auto st = existingInvitation(**svc, ctx, id, email); !st) return st;
      return (*svc)->RevokeInvitation(ctx, id, email);
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also signals `--help` and `--version` by throwing, so this path covers them too:
    // `exit` prints the text and returns 0 for those, non-zero for real usage errors.
    return app.exit(e);
  }
  if (!action) {
    // A command group without its command: show what it offers.
    CLI::App* chosen = &app;
    while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
    std::cerr << "pusherctl: a command is required\n\n" << chosen->help();
    return 2;
  }

  // Declared outside the block so that the result outlives `Stores`: the pool is closed before the
  // error is printed.
  core::Status st;
  {
    Stores stores;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), commandTimeout);
    try {
      st = action(ctx, stores);
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failed status, so the context is still cancelled, the
      // stores are closed and the exit status is 1.
      st = core::Fail(std::string(e.what()));
    }
    cancel();
  }
  // Pushes out whatever the action printed before the error line is written, so the two keep their
  // order when both streams go to the same place.
  std::cout.flush();
  if (!st) {
    std::cerr << "pusherctl: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}
