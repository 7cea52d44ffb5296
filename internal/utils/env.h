// Required settings from the environment, and the text-form logger that reports a missing one.
// Used during start-up, on the entry's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// The variable's value, never empty. An unset or empty variable writes one error line to
// standard error and ends start-up with core::Fatal("Missing required environment variable").
std::string MustGetEnv(std::string_view key);

// An optional setting of whole seconds: `fallback` when unset or empty. Anything but a whole
// number from 0 to `max` writes one error line naming the variable and the problem and ends
// start-up with core::Fatal, as a missing required setting does.
std::chrono::seconds GetEnvSeconds(std::string_view key, std::chrono::seconds fallback,
                                   std::chrono::seconds max = std::chrono::hours(24));
// Reports a setting refused at start the same way, and ends start-up.
[[noreturn]] void RefuseSetting(std::string_view key, std::string_view problem);
// An optional whole-number setting: `def` when the variable is unset or empty. Anything else
// than a whole number from `min` to `max` ends start-up with core::Fatal and one line that
// names the variable, the value and what is wanted.
int64_t IntSetting(std::string_view key, int64_t def, int64_t min, int64_t max);

// The text-form line, newline included:
// time="<RFC 3339 local time>" level=error msg="<msg>"
std::string FormatTextLogLine(std::chrono::system_clock::time_point t, std::string_view msg);
// The short coloured form for a terminal: red ERRO, [seconds since start], the message
// padded to 44 characters, a blank, a newline.
std::string FormatTerminalLogLine(std::chrono::seconds sinceStart, std::string_view msg);

}  // namespace utils
