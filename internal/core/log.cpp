#include "internal/core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "internal/core/quote.h"

namespace core::log {
namespace {

std::atomic<int> minLevel{static_cast<int>(Level::Info)};

std::mutex sinkMu;
std::function<void(std::string_view)>& sinkRef() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

const char* levelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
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

}  // namespace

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

std::string FormatBody(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  appendBody(out, level, msg, attrs);
  return out;
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(64 + msg.size());
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line.append(stamp, n);
  appendBody(line, level, msg, attrs);
  line.push_back('\n');
  std::lock_guard lock(sinkMu);
  if (auto& sink = sinkRef()) {
    sink(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace core::log
