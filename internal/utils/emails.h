// E-mail address normalization: the one form in which addresses are stored and compared
// (sign-in code keys, sessions, invitations). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace utils {

// Lower-cases the text, trims Unicode white space at both ends and parses it as exactly one
// RFC 5322 mailbox (a bare address, or a display name and the address in angle brackets).
// Gives the address alone: "local@domain", with a quoted local part kept in quotes only when it
// is not a plain dot-atom. Errors: "email empty", or the parser's "mail: ..." reason.
core::Result<std::string> NormalizeEmail(std::string_view email);

// Unicode simple lower-case mapping of every character (all scripts of the Unicode Character
// Database 14.0); bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);
int32_t ToLowerRune(int32_t r);

// The text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace utils
