// The default logger's lines, caught for a test's assertions while this object lives (at
// `level` and above), instead of going to standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(core::log::Level level = core::log::Level::info) {
    core::log::SetLevel(level);
    core::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() {
    core::log::SetSink(nullptr);
    core::log::SetLevel(core::log::Level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> All() const {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<std::string> Matching(const std::string& text) const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(const std::string& text) const { return Matching(text).size(); }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  // The lines without their time stamp ("YYYY/MM/DD HH:MM:SS ") and line feed.
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(20, l.size() - 21));
    return out;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace testsupport
