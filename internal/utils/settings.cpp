/*
 * Keeps one static table of settings and serves both the help texts and the value readers from it.
 * The readers look up a row, take the variable's text or the row's default, and check it against
 * the row's range or choices. Whole-number readers end start-up on a bad value, while the port,
 * drain and choice readers hand an error back. The two renderers walk the same rows and fill in
 * the placeholders of each meaning, so a changed limit shows up in the checks, the error messages
 * and the help together.
 */
#include "internal/utils/settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "internal/core/quote.h"
#include "internal/utils/env.h"

namespace utils {
namespace {

// The table's rows hold spans into these arrays, so they need static storage. ChoiceSetting
// compares entries with lower-cased input: an entry containing a capital could never match.
constexpr std::string_view logLevels[] = {"debug", "info", "warn", "error"};
constexpr std::string_view logFormats[] = {"text", "json"};
constexpr std::string_view handshakePriorities[] = {"idle", "normal"};
constexpr std::string_view grpcPriorities[] = {"low", "normal"};
// The spelling given is what ChoiceSetting returns, so "1" comes back as "1" and not as "on"; code
// that tests the result has to accept both.
constexpr std::string_view onOff[] = {"off", "on", "0", "1"};
constexpr std::string_view eventSubscriptions[] = {"channels", "pattern"};

// Sized by its entries, so that a row added is never a row short or an empty one.
constexpr SettingInfo serviceSettings[] = {
    {"PORT", "", "HTTP port: `GET /health`, `GET /ready`, `GET /metrics`, `GET /ws?token=...`"},
    {"GRPC_PORT", "",
     "gRPC port: `pusher.PusherService/BulkGetPresence`, "
     "`grpc.health.v1.Health`, server reflection"},
    {"CORVEX_POSTGRES_CONNECTION_URL", "",
     "PostgreSQL connection string (networks "
     "and members)"},
    {"REDIS_HOST", "",
     "Redis host name or IPv4 address (no port): database 4 "
     "sessions, database 5 presence and events"},
    {"REDIS_PORT", "6379", "Redis port, {min} to {max}", 1, 65535},
    {"REDIS_PASSWORD", "(none)",
     "Redis password, sent with AUTH on every connection; never "
     "logged"},
    {"REDIS_CLUSTER_NODES", "(none)",
     "comma-separated host:port seeds of a Redis Cluster: presence, heartbeats and events live "
     "there (sharded pub/sub), sessions stay on `REDIS_HOST` database 4; unset: all on "
     "`REDIS_HOST`"},
    {"PUSHER_EVENT_SUBSCRIPTIONS", "channels",
     "how the pod hears other pods' events: channels, a SUBSCRIBE to each channel it has "
     "members of (it receives only those); pattern, one PSUBSCRIBE to every channel's",
     0, 0, eventSubscriptions},
    {"LOG_LEVEL", "info", "lowest level logged: {choices}", 0, 0, logLevels},
    {"LOG_FORMAT", "text", "log lines as text, or json (one object per line, the same fields)", 0,
     0, logFormats},
    {"WS_PING_INTERVAL", "25",
     "seconds without anything from a client before the service pings it; 0 never", 0, 86400},
    {"WS_PEER_TIMEOUT", "60",
     "seconds without anything from a client (pongs count) before it is dropped as gone; 0 "
     "never; must exceed `WS_PING_INTERVAL`",
     0, 86400},
    {"WS_COMPRESSION", "off",
     "on (or 1): accept a client's offer of permessage-deflate, without context takeover either "
     "way; off (or 0): decline it",
     0, 0, onOff},
    {"DRAIN_SECONDS", "10",
     "on SIGTERM/SIGINT, the period over which open WebSockets are "
     "closed with 1001 (0: all at once; up to {max}; fractions allowed)",
     0, 3600},
    {"HTTP_HEADER_TIMEOUT_SECONDS", "10",
     "time for a request before the upgrade to arrive whole (head and body), from the accept "
     "or the request's first byte ({min} to {max})",
     1, 3600},
    {"HTTP_IDLE_TIMEOUT_SECONDS", "60",
     "how long a kept-alive HTTP connection may wait for its next request ({min} to {max})", 1,
     86400},
    {"SEND_BUFFER_BYTES", "1048576",
     "bytes a connection's outbound queue may hold, the write in progress included ({min} to "
     "{max})",
     65536, 1073741824},
    {"SEND_BUFFER_TOTAL_BYTES", "268435456",
     "bytes all connections' outbound queues may hold together; past it the connections "
     "holding the most are closed as slow clients ({min} to {max})",
     65536, 1099511627776},
    {"WRITE_TIMEOUT_SECONDS", "30",
     "how long a write to a client may go without the client acknowledging any byte ({min} to "
     "{max})",
     1, 3600},
    {"MAX_PAYLOAD_DEPTH", "128",
     "how deep a client's \"payload\" may nest arrays and objects ({min} to {max})", 1, 9999},
    {"MAX_CHANNEL_ID_BYTES", "512", "longest channel id a client may name ({min} to {max})", 1,
     32768},
    {"MAX_SUBSCRIPTIONS", "1000", "channels one connection may be subscribed to ({min} to {max})",
     1, 1000000},
    {"MAX_SUBSCRIPTIONS_PER_HUMAN", "10000",
     "channels one human may be subscribed to on this pod, over all of its connections ({min} "
     "to {max})",
     1, 100000000},
    {"MAX_CONNECTIONS", "(open-file limit less a reserve)",
     "WebSocket connections open or being made at once; past it an upgrade gets 503 \"too many "
     "connections\". The default leaves a tenth of the process's open-file limit (at least 256 "
     "plus 8 per processor) to the stores and probes ({min} to {max})",
     1, 10000000},
    {"PRESENCE_MAX_IDS", "10000", "channel ids per `BulkGetPresence` call ({min} to {max})", 1,
     1000000},
    {"PRESENCE_MAX_CALLS", "64",
     "`BulkGetPresence` calls in progress at once, waiting ones included; past it "
     "RESOURCE_EXHAUSTED at once ({min} to {max})",
     1, 100000},
    {"REVALIDATE_SECONDS", "60",
     "each open connection's session and memberships are checked again once per this period, "
     "spread evenly (0 never; up to {max})",
     0, 86400},
    {"PUSHER_HUB_MAX_INFLIGHT", "4096",
     "store operations the hub keeps in flight at once (subscribes being checked or written, "
     "presence removals, publishes; {min} to {max})",
     1, 1000000},
    {"PUSHER_HANDSHAKE_PRIORITY", "idle",
     "idle: the threads that read HTTP requests and make WebSocket upgrades run only on what "
     "the open connections leave of the processors (a reconnect storm then does not delay "
     "their messages); normal: the I/O threads read them and make the upgrades themselves, "
     "with no hand-off of the connection",
     0, 0, handshakePriorities},
    {"PUSHER_GRPC_PRIORITY", "low",
     "low: the threads that answer gRPC calls run 10 nice levels below the rest of the pod, so "
     "that a burst of presence calls takes only what the connections leave of the processors; "
     "normal: at the pod's own priority",
     0, 0, grpcPriorities},
};

// The same form as utils::RefuseSetting's.
core::Error invalid(std::string_view key, std::string_view value, std::string_view problem) {
  return core::Error("Invalid environment variable " + std::string(key) + ": " +
                     core::Quote(value) + " is not " + std::string(problem));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string range(const SettingInfo& s) {
  return std::to_string(s.min) + " to " + std::to_string(s.max);
}

// The meaning with the setting's own values in place of "{min}", "{max}" and "{choices}".
std::string expand(const SettingInfo& s) {
  std::string out(s.meaning);
  // Replaces only the first occurrence of a field, and leaves a meaning without it unchanged. A
  // row that named {max} twice would show the second one literally.
  auto put = [&out](std::string_view field, const std::string& value) {
    if (size_t at = out.find(field); at != std::string::npos) out.replace(at, field.size(), value);
  };
  put("{min}", std::to_string(s.min));
  put("{max}", std::to_string(s.max));
  std::string choices;
  for (size_t i = 0; i < s.choices.size(); ++i) {
    // The last name is joined with "or", the earlier ones with commas: the log levels become
    // "debug, info, warn or error".
    if (i > 0) choices += i + 1 == s.choices.size() ? " or " : ", ";
    choices += s.choices[i];
  }
  put("{choices}", choices);
  return out;
}

// A whole number from `min` to `max`, nothing but its digits (and a minus sign).
std::optional<int64_t> wholeNumber(std::string_view text, int64_t min, int64_t max) {
  int64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars skips no white space and takes no plus sign, and it stops at the first character
  // that does not fit. Comparing end with the end of the text therefore refuses "6379x", and err
  // catches a number too large for 64 bits. Leading zeros pass: "007" is 7.
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || n < min ||
      n > max) {
    return std::nullopt;
  }
  return n;
}

// Whole seconds or a decimal fraction of them with up to three places, from `min` to `max`.
std::optional<std::chrono::milliseconds> seconds(std::string_view text, int64_t min, int64_t max) {
  size_t dot = text.find('.');
  // Without a dot, find gives npos and substr then takes the whole text, so "10" leaves the
  // fraction empty.
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // The dot needs digits on both sides, so "2." and ".5" are refused, as is any sign. At most nine
  // whole digits keep stoll from throwing and the product with 1000 well inside 64 bits.
  if (whole.empty() || !digits(whole) || !digits(frac) || frac.size() > 3 ||
      (dot != std::string_view::npos && frac.empty()) || whole.size() > 9) {
    return std::nullopt;
  }
  long long ms = std::stoll(std::string(whole)) * 1000;
  std::string f(frac);
  // Padding on the right turns the fraction into milliseconds: "5" becomes "500" and "05" becomes
  // "050". So "0.5" gives 500 ms and "2" gives 2000 ms.
  f.resize(3, '0');
  ms += std::stoll(f);
  // The limits are compared in milliseconds so that a fraction counts too: with a maximum of 3600,
  // "3600.001" is 3600001 ms and is refused.
  if (ms < min * 1000 || ms > max * 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::span<const SettingInfo> ServiceSettings() { return serviceSettings; }

const SettingInfo& Setting(std::string_view name) {
  for (const auto& s : serviceSettings) {
    if (s.name == name) return s;
  }
  std::abort();
}

std::string SettingsTable() {
  // Appended piece by piece: g++ 12 at -O2 takes "literal" + std::string for an overlapping
  // copy (-Wrestrict).
  std::string out = "| Variable | Default | Meaning |\n|---|---|---|\n";
  for (const auto& s : ServiceSettings()) {
    out.append("| `").append(s.name).append("` | ");
    if (s.defaultValue.empty()) {
      out.append("(required)");
    } else if (s.defaultValue.starts_with("(")) {
      out.append(s.defaultValue);
    } else {
      out.append("`").append(s.defaultValue).append("`");
    }
    out.append(" | ").append(expand(s)).append(" |\n");
  }
  return out;
}

std::string SettingsText(unsigned width) {
  // Backticks are removed before anything is measured, so the widths below count what is printed.
  // They count bytes, which matches columns as long as the table's text stays ASCII.
  auto plain = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c != '`') out.push_back(c);
    }
    return out;
  };
  auto shownDefault = [&](const SettingInfo& s) {
    return s.defaultValue.empty() ? std::string("(required)") : plain(s.defaultValue);
  };
  // A default longer than this stands on its name's line alone, its meaning below it, so
  // that one long default does not squeeze every meaning.
  constexpr size_t defaultCap = 12;
  size_t nameWidth = 0, defaultWidth = 0;
  for (const auto& s : ServiceSettings()) {
    nameWidth = std::max(nameWidth, s.name.size());
    if (shownDefault(s).size() <= defaultCap) {
      defaultWidth = std::max(defaultWidth, shownDefault(s).size());
    }
  }
  // Two blanks follow each column. With the longest name at 30 characters and "(required)" the
  // widest default under the cap, the meanings start after 30 + 2 + 10 + 2 = 44.
  const size_t indent = nameWidth + 2 + defaultWidth + 2;
  // A narrow terminal still gets a readable column, wrapped or not.
  const size_t room = width > indent + 30 ? width - indent : 30;
  std::string out;
  for (const auto& s : ServiceSettings()) {
    std::string line(s.name);
    line.resize(nameWidth + 2, ' ');
    line.append(shownDefault(s));
    // A default that reaches the meaning column is printed at once and the line starts afresh, so
    // the resize below pads an empty line. Without this the resize would cut the default off: the
    // one of MAX_CONNECTIONS ends at 32 + 32 = 64, past 44.
    if (line.size() >= indent) {
      out.append(line).append("\n");
      line.clear();
    }
    line.resize(indent, ' ');
    const std::string meaning = plain(expand(s));
    std::string_view rest = meaning;
    size_t used = 0;
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      // The extra 1 is the blank before the word. Requiring used > 0 lets a word longer than the
      // room stand on a line of its own and run over, instead of breaking again before it and
      // leaving an empty line.
      if (used > 0 && used + 1 + word.size() > room) {
        out.append(line).append("\n");
        line.assign(indent, ' ');
        used = 0;
      }
      if (used > 0) {
        line.push_back(' ');
        ++used;
      }
      line.append(word);
      used += word.size();
    }
    out.append(line).append("\n");
  }
  return out;
}

std::string GetEnvOr(std::string_view key, std::string_view fallback) {
  const char* v = std::getenv(std::string(key).c_str());
  // The text belongs to the environment, so both paths return a copy that later changes to the
  // environment cannot touch.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

int64_t IntSetting(std::string_view name) {
  const SettingInfo& s = Setting(name);
  // The default goes through the same check as a given value, so this form suits only rows whose
  // default is a number. For a row with a worded default, such as MAX_CONNECTIONS, an unset
  // variable would be refused; the overload with computedDefault serves those.
  std::string v = GetEnvOr(name, s.defaultValue);
  if (auto n = wholeNumber(v, s.min, s.max)) return *n;
  RefuseSetting(name, core::Quote(v) + " is not a whole number from " + range(s));
}

int64_t IntSetting(std::string_view name, int64_t computedDefault) {
  const SettingInfo& s = Setting(name);
  std::string v = GetEnvOr(name, "");
  // The computed default is returned as it is, without the range check; only a value from the
  // environment is held to the row's limits.
  if (v.empty()) return computedDefault;
  if (auto n = wholeNumber(v, s.min, s.max)) return *n;
  RefuseSetting(name, core::Quote(v) + " is not a whole number from " + range(s));
}

std::chrono::seconds SecondsSetting(std::string_view name) {
  // Takes whole seconds only: "0.5" ends start-up here, whereas DrainPeriod accepts it.
  return std::chrono::seconds(IntSetting(name));
}

core::Result<int> RedisPort() {
  const SettingInfo& s = Setting("REDIS_PORT");
  std::string v = GetEnvOr(s.name, s.defaultValue);
  // The narrowing to int loses nothing, because the row's range has already limited the number to
  // 65535.
  if (auto n = wholeNumber(v, s.min, s.max)) return static_cast<int>(*n);
  return core::Fail(invalid(s.name, v, "a port number from " + range(s)));
}

core::Result<std::chrono::milliseconds> DrainPeriod() {
  const SettingInfo& s = Setting("DRAIN_SECONDS");
  std::string v = GetEnvOr(s.name, s.defaultValue);
  if (auto period = seconds(v, s.min, s.max)) return *period;
  return core::Fail(invalid(s.name, v, "a number of seconds from " + range(s)));
}

core::Result<std::string> ChoiceSetting(std::string_view name) {
  const SettingInfo& s = Setting(name);
  std::string v = GetEnvOr(name, "");
  // An unset variable returns the default without comparing it with the choices, so a row's
  // default has to be one of them, in lower case.
  if (v.empty()) return std::string(s.defaultValue);
  std::string chosen = lower(v);
  std::string listed;
  for (auto c : s.choices) {
    if (chosen == c) return chosen;
    // The list grows while the search runs and is complete only when nothing matched, which is the
    // one case that uses it. LOG_LEVEL=trace then reports that "trace" is not one of debug, info,
    // warn, error. The message quotes the value as typed, not its lower-cased form.
    listed += (listed.empty() ? "" : ", ") + std::string(c);
  }
  return core::Fail(invalid(name, v, "one of " + listed));
}

}  // namespace utils
