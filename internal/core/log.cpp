#include "internal/core/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/core/quote.h"

namespace core::log {
namespace {

std::atomic<int> minLevel{static_cast<int>(Level::info)};
std::atomic<bool> jsonFormat{false};

std::mutex sinkMu;
// A function-local static is built on first use, so logging also works during static
// initialisation elsewhere.
std::function<void(std::string_view)>& sinkRef() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

const char* levelWord(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

void appendBody(std::string& out, Level level, std::string_view msg,
                std::initializer_list<Attr> attrs) {
  out += levelWord(level);
  out.push_back(' ');
  out.append(msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out.append(a.key);
    out.push_back('=');
    if (NeedsQuoting(a.value)) {
      AppendQuoted(out, a.value);
    } else {
      out.append(a.value);
    }
  }
}

// A JSON string: invalid UTF-8 becomes U+FFFD, so that every line stays valid JSON.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0, size = 0; i < s.size(); i += size) {
    int32_t r = DecodeRune(s, i, size);
    // DecodeRune sets size to 1 here, so each undecodable byte yields one replacement character
    // and the loop still advances.
    if (r < 0) {
      out += "\\ufffd";
      continue;
    }
    char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r) & 0xffu);
          out += buf;
        } else {
          out.append(s.substr(i, size));
        }
    }
  }
  out.push_back('"');
}

void appendText(std::string& line, Level level, std::string_view msg,
                std::initializer_list<Attr> attrs) {
  line.reserve(64 + msg.size());
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line.append(stamp, n);
  appendBody(line, level, msg, attrs);
  line.push_back('\n');
}

}  // namespace

std::string FormatJSON(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string out = "{\"time\":";
  appendJSONString(out, time);
  out += ",\"level\":\"";
  out += levelWord(level);
  out += "\",\"msg\":";
  appendJSONString(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(',');
    appendJSONString(out, a.key);
    out.push_back(':');
    appendJSONString(out, a.value);
  }
  out += "}\n";
  return out;
}

void SetFormat(Format format) { jsonFormat.store(format == Format::json); }

// A short write continues from where it stopped. An error ends the loop quietly, as the logger has
// nowhere else to report it.
void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLevel(Level level) { minLevel.store(static_cast<int>(level)); }
bool Enabled(Level level) { return static_cast<int>(level) >= minLevel.load(); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMu);
  sinkRef() = std::move(sink);
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive before the division, so the minutes come out without a sign: -12600 seconds
  // gives 3 hours and 30 minutes, printed as "-03:30". An offset of 19800 gives "+05:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string FormatBody(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  appendBody(out, level, msg, attrs);
  return out;
}

// The sink runs with sinkMu held, which keeps lines in sequence but means a sink must not log or
// call SetSink itself: the mutex is not recursive and the thread would block on itself.
void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line;
  if (jsonFormat.load(std::memory_order_relaxed)) {
    line = FormatJSON(RFC3339(std::chrono::system_clock::now()), level, msg, attrs);
  } else {
    appendText(line, level, msg, attrs);
  }
  std::lock_guard lock(sinkMu);
  if (auto& sink = sinkRef()) {
    sink(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace core::log
