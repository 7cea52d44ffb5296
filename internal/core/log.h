// The process's default structured logger: one line per record on standard error,
// "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...", local time, INFO and above.
// Each record is written with a single write(2), so lines from many threads never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace core::log {

enum class Level { debug = -4, info = 0, warn = 4, error = 8 };

struct Attr {
  Attr(std::string_view key, std::string_view value) : key(key), value(value) {}
  Attr(std::string_view key, const char* value) : key(key), value(value) {}
  Attr(std::string_view key, const std::string& value) : key(key), value(value) {}
  Attr(std::string_view key, const core::Error& err) : key(key), value(err.Text()) {}
  Attr(std::string_view key, int64_t value)
      : key(key), owned(std::to_string(value)), value(owned) {}
  Attr(std::string_view key, int value) : Attr(key, static_cast<int64_t>(value)) {}

  std::string_view key;
  std::string owned;
  std::string_view value;

  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
};

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::debug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::error, msg, attrs);
}

// Records below this level are dropped (INFO unless changed; tests lower it).
void SetLevel(Level level);
bool Enabled(Level level);

// Text is the documented layout; Json writes one object per line with the same fields:
// "time" (local, RFC 3339), "level", "msg", then each attribute as a string.
enum class Format { text, json };
void SetFormat(Format format);

// Where whole lines go; standard error unless a test captures them.
void SetSink(std::function<void(std::string_view line)> sink);

// Writes a whole line to standard error, retrying short writes; shared with the other logger.
void WriteStderr(std::string_view line);

// The line for a record, without the time stamp prefix (exposed for tests).
// Local time to the second with its offset ("Z" for UTC), as both log forms write it.
std::string RFC3339(std::chrono::system_clock::time_point t);
std::string FormatBody(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
// The JSON line for a record, newline included, with `time` as given (exposed for tests).
std::string FormatJSON(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);

}  // namespace core::log
