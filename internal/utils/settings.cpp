#include "internal/utils/settings.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "internal/core/quote.h"

namespace utils {
namespace {

constexpr auto maxDrainPeriod = std::chrono::seconds(3600);

constexpr std::array<SettingInfo, 25> serviceSettings{{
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
    {"REDIS_PORT", "6379", "Redis port, 1 to 65535"},
    {"REDIS_PASSWORD", "(none)",
     "Redis password, sent with AUTH on every connection; never "
     "logged"},
    {"LOG_LEVEL", "info", "lowest level logged: debug, info, warn or error"},
    {"LOG_FORMAT", "text", "log lines as text, or json (one object per line, the same fields)"},
    {"WS_PING_INTERVAL", "25",
     "seconds without anything from a client before the service pings it; 0 never"},
    {"WS_PEER_TIMEOUT", "60",
     "seconds without anything from a client (pongs count) before it is dropped as gone; 0 "
     "never; must exceed `WS_PING_INTERVAL`"},
    {"DRAIN_SECONDS", "10",
     "on SIGTERM/SIGINT, the period over which open WebSockets are "
     "closed with 1001 (0: all at once; up to 3600; fractions allowed)"},
    {"HTTP_HEADER_TIMEOUT_SECONDS", "10",
     "time for a request before the upgrade to arrive whole (head and body), from the accept "
     "or the request's first byte (1 to 3600)"},
    {"HTTP_IDLE_TIMEOUT_SECONDS", "60",
     "how long a kept-alive HTTP connection may wait for its next request (1 to 86400)"},
    {"SEND_BUFFER_BYTES", "1048576",
     "bytes a connection's outbound queue may hold, the write in progress included (65536 to "
     "1073741824)"},
    {"SEND_BUFFER_TOTAL_BYTES", "268435456",
     "bytes all connections' outbound queues may hold together; past it the connections "
     "holding the most are closed as slow clients (65536 to 1099511627776)"},
    {"WRITE_TIMEOUT_SECONDS", "30",
     "how long a write to a client may go without the client acknowledging any byte (1 to "
     "3600)"},
    {"MAX_PAYLOAD_DEPTH", "128",
     "how deep a client's \"payload\" may nest arrays and objects (1 to 9999)"},
    {"MAX_CHANNEL_ID_BYTES", "512", "longest channel id a client may name (1 to 32768)"},
    {"MAX_SUBSCRIPTIONS", "1000", "channels one connection may be subscribed to (1 to 1000000)"},
    {"MAX_CONNECTIONS", "(open-file limit less a reserve)",
     "WebSocket connections open or being made at once; past it an upgrade gets 503 \"too many "
     "connections\". The default leaves a tenth of the process's open-file limit (at least 256 "
     "plus 8 per processor) to the stores and probes (1 to 10000000)"},
    {"PRESENCE_MAX_IDS", "10000", "channel ids per `BulkGetPresence` call (1 to 1000000)"},
    {"PRESENCE_MAX_CALLS", "64",
     "`BulkGetPresence` calls in progress at once, waiting ones included; past it "
     "RESOURCE_EXHAUSTED at once (1 to 100000)"},
    {"REVALIDATE_SECONDS", "60",
     "each open connection's session and memberships are checked again once per this period, "
     "spread evenly (0 never; up to 86400)"},
    {"PUSHER_HUB_MAX_INFLIGHT", "4096",
     "store operations the hub keeps in flight at once (subscribes being checked or written, "
     "presence removals, publishes; 1 to 1000000)"},
    {"PUSHER_HANDSHAKE_PRIORITY", "idle",
     "idle: the threads that read HTTP requests and make WebSocket upgrades run only on what "
     "the open connections leave of the processors (a reconnect storm then does not delay "
     "their messages); normal: as any other thread"},
}};

// The same form as utils::RefuseSetting's.
core::Error invalid(std::string_view key, std::string_view value, std::string_view problem) {
  return core::Error("Invalid environment variable " + std::string(key) + ": " +
                     core::Quote(value) + " is not " + std::string(problem));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::span<const SettingInfo> ServiceSettings() { return serviceSettings; }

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
    out.append(" | ").append(s.meaning).append(" |\n");
  }
  return out;
}

std::string GetEnvOr(std::string_view key, std::string_view fallback) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

core::Result<int> ParsePort(std::string_view text) {
  int n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > 65535) {
    return core::Fail("a port number from 1 to 65535");
  }
  return n;
}

core::Result<std::chrono::milliseconds> ParseSeconds(std::string_view text,
                                                     std::chrono::seconds max) {
  std::string problem = "a number of seconds from 0 to " + std::to_string(max.count());
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (whole.empty() || !digits(whole) || !digits(frac) || frac.size() > 3 ||
      (dot != std::string_view::npos && frac.empty()) || whole.size() > 9) {
    return core::Fail(problem);
  }
  long long ms = std::stoll(std::string(whole)) * 1000;
  std::string f(frac);
  f.resize(3, '0');
  ms += std::stoll(f);
  if (ms > std::chrono::milliseconds(max).count()) return core::Fail(problem);
  return std::chrono::milliseconds(ms);
}

core::Result<int> RedisPort() {
  std::string v = GetEnvOr("REDIS_PORT", "");
  if (v.empty()) return defaultRedisPort;
  auto port = ParsePort(v);
  if (!port) return core::Fail(invalid("REDIS_PORT", v, port.error().Text()));
  return port;
}

core::Result<std::chrono::milliseconds> DrainPeriod() {
  std::string v = GetEnvOr("DRAIN_SECONDS", "");
  if (v.empty()) return std::chrono::milliseconds(defaultDrainPeriod);
  auto period = ParseSeconds(v, maxDrainPeriod);
  if (!period) return core::Fail(invalid("DRAIN_SECONDS", v, period.error().Text()));
  return period;
}

core::Result<std::string> Choice(std::string_view key, std::string_view fallback,
                                 const std::vector<std::string_view>& choices) {
  std::string v = GetEnvOr(key, "");
  if (v.empty()) return std::string(fallback);
  std::string name = lower(v);
  std::string listed;
  for (auto c : choices) {
    if (name == c) return name;
    listed += (listed.empty() ? "" : ", ") + std::string(c);
  }
  return core::Fail(invalid(key, v, "one of " + listed));
}

}  // namespace utils
