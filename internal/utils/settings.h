// The optional settings of the service and its tools: their table (for --help and the README),
// and readers that refuse a bad value with one line naming the variable and the problem.
// Used during start-up, on the entry's thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace utils {

struct SettingInfo {
  std::string_view name;
  std::string_view defaultValue;  // empty: required (or empty by default, see meaning)
  std::string_view meaning;
};

// Every setting of pusherservice, in the order the README lists them.
std::span<const SettingInfo> ServiceSettings();
// The settings as a Markdown table, the same one the README holds.
std::string SettingsTable();

inline constexpr int defaultRedisPort = 6379;
inline constexpr auto defaultDrainPeriod = std::chrono::seconds(10);

// The variable's value, or `fallback` when it is unset or empty.
std::string GetEnvOr(std::string_view key, std::string_view fallback);

// Each reads its variable; an unset or empty one gives the default. A bad value fails with
// `invalid NAME "value": problem`.
core::Result<int> RedisPort();
core::Result<std::chrono::milliseconds> DrainPeriod();
// The name given (lower case), one of `choices`; letter case does not matter.
core::Result<std::string> Choice(std::string_view key, std::string_view fallback,
                                 const std::vector<std::string_view>& choices);

// Whole seconds or a decimal fraction of them ("2", "0.5"), from 0 to `max`.
core::Result<std::chrono::milliseconds> ParseSeconds(std::string_view text,
                                                     std::chrono::seconds max);
// A port number from 1 to 65535.
core::Result<int> ParsePort(std::string_view text);

}  // namespace utils
