// Text quoting shared by the loggers and by error texts that quote input ("%q").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable characters;
// printable characters stay as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Whether a log value must be quoted: empty, or holding a blank, "=", a double quote, a
// control character, invalid UTF-8, Unicode white space or another non-printable character.
bool NeedsQuoting(std::string_view s);

// Decodes one UTF-8 character at s[i]; returns the code point, or -1 for an invalid
// sequence (then `size` is 1).
int32_t DecodeRune(std::string_view s, size_t i, size_t& size);

// Appends code point `r` (at most U+10FFFF) as UTF-8. Inline: the JSON codec calls it for
// every \u escape it resolves.
inline void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | r >> 6), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | r >> 12), static_cast<char>(0x80 | (r >> 6 & 0x3F)),
                      static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xF0 | r >> 18), static_cast<char>(0x80 | (r >> 12 & 0x3F)),
                      static_cast<char>(0x80 | (r >> 6 & 0x3F)),
                      static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

// Unicode white space as the usual runtime tables define it.
bool IsSpaceRune(int32_t r);
bool IsPrintRune(int32_t r);

}  // namespace core
