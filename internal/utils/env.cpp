/*
 * Fetches required environment variables and turns a missing or refused one into a fatal end of
 * start-up. A missing one takes two steps: an error line goes to standard error, coloured and
 * short on a terminal and as key=value text elsewhere, and only then does core::Fatal run. A
 * refused value goes straight to core::Fatal, with its name and problem in one message.
 */
#include "internal/utils/env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/core/error.h"
#include "internal/core/exit.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"

namespace utils {
namespace {

// The terminal form counts seconds from here, near enough to the process's start.
const auto processStart = std::chrono::steady_clock::now();

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// One character outside the plain set quotes the whole value, so a time stamp, with its colons, is
// quoted while the level stays bare. An empty value adds nothing after the equals sign.
void appendValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (!plain(c)) {
      core::AppendQuoted(out, v);
      return;
    }
  }
  out.append(v);
}

}  // namespace

std::string FormatTextLogLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  std::string out = "time=";
  appendValue(out, core::log::RFC3339(t));
  out += " level=";
  appendValue(out, "error");
  out += " msg=";
  appendValue(out, msg);
  out += '\n';
  return out;
}

std::string FormatTerminalLogLine(std::chrono::seconds sinceStart, std::string_view msg) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%04lld] ", static_cast<long long>(sinceStart.count()));
  std::string out = "\x1b[31mERRO\x1b[0m";
  out += stamp;
  out.append(msg);
  // Padded by characters, not bytes.
  size_t chars = 0;
  for (size_t i = 0, size = 0; i < msg.size(); i += size) {
    core::DecodeRune(msg, i, size);
    ++chars;
  }
  // The test has to come first because the subtraction is unsigned: a 50-character message would
  // otherwise wrap round to a huge count of blanks.
  if (chars < 44) out.append(44 - chars, ' ');
  out += " \n";
  return out;
}

namespace {

void writeStartupError(const std::string& msg) {
  if (::isatty(STDERR_FILENO)) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  processStart);
    core::log::WriteStderr(FormatTerminalLogLine(since, msg));
  } else {
    core::log::WriteStderr(FormatTextLogLine(std::chrono::system_clock::now(), msg));
  }
}

}  // namespace

std::string MustGetEnv(std::string_view key) {
  std::string name(key);
  const char* value = std::getenv(name.c_str());
  if (value != nullptr && *value != '\0') return value;
  writeStartupError("Missing required environment variable " + name);
  core::Fatal("Missing required environment variable");
}

void RefuseSetting(std::string_view key, std::string_view problem) {
  core::Fatal("Invalid environment variable " + std::string(key) + ": " + std::string(problem));
}

}  // namespace utils
