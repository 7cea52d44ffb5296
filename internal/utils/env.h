// Required settings from the environment, and the text-form logger that reports a missing one.
// Used during start-up, on the entry's thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace utils {

// The variable's value, never empty. An unset or empty variable writes one error line to
// standard error and ends start-up with core::Fatal("Missing required environment variable").
std::string MustGetEnv(std::string_view key);

// Reports a setting refused at start in the form of the settings' readers (settings.h), and
// ends start-up with core::Fatal.
[[noreturn]] void RefuseSetting(std::string_view key, std::string_view problem);

// The text-form line, newline included:
// time="<RFC 3339 local time>" level=error msg="<msg>"
std::string FormatTextLogLine(std::chrono::system_clock::time_point t, std::string_view msg);
// The short coloured form for a terminal: red ERRO, [seconds since start], the message
// padded to 44 characters, a blank, a newline.
std::string FormatTerminalLogLine(std::chrono::seconds sinceStart, std::string_view msg);

}  // namespace utils
