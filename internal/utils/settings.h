// The optional settings of the service and its tools: their table (for --help and the README),
// which holds each setting's default and range once, and the readers that take them from it
// and refuse a bad value with one line naming the variable and the problem.
// Used during start-up, on the entry's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace utils {

struct SettingInfo {
  std::string_view name;
  std::string_view defaultValue;  // empty: required (or empty by default, see meaning)
  std::string_view meaning;       // "{min}", "{max}" and "{choices}" stand for the values below
  // A whole-number setting's range (a duration's in seconds); both 0 for the others.
  int64_t min = 0;
  int64_t max = 0;
  // A choice setting's names, lower case; empty for the others.
  std::span<const std::string_view> choices = {};
};

// Every setting of pusherservice, in the order the README lists them.
std::span<const SettingInfo> ServiceSettings();
// The listed setting called `name`; an unlisted name is a mistake of the caller (it aborts).
const SettingInfo& Setting(std::string_view name);
// The settings as a Markdown table, the same one the README holds.
std::string SettingsTable();
// The same as aligned plain text for a terminal `width` columns wide: name, default and the
// meaning wrapped under its own column, without the Markdown's pipes and backticks.
std::string SettingsText(unsigned width);

// The variable's value, or `fallback` when it is unset or empty.
std::string GetEnvOr(std::string_view key, std::string_view fallback);

// Each reads the listed setting `name`; an unset or empty variable gives its default.
// A whole number within the setting's range. Anything else ends start-up with core::Fatal and
// `Invalid environment variable NAME: "value" is not a whole number from MIN to MAX`.
int64_t IntSetting(std::string_view name);
// The same for a setting whose default is worked out at start (its table entry says how).
int64_t IntSetting(std::string_view name, int64_t computedDefault);
// The same, as seconds.
std::chrono::seconds SecondsSetting(std::string_view name);
// These fail with `Invalid environment variable NAME: "value" is not <problem>` instead, for
// the entry to report.
core::Result<int> RedisPort();
// Whole seconds or a decimal fraction of them ("2", "0.5"), within the range of DRAIN_SECONDS.
core::Result<std::chrono::milliseconds> DrainPeriod();
// The name given (lower case), one of the setting's choices; letter case does not matter.
core::Result<std::string> ChoiceSetting(std::string_view name);

}  // namespace utils
