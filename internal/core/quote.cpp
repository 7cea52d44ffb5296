/*
 * Decodes UTF-8 strictly and uses the result to decide which text can appear bare in a log line
 * and how the rest is escaped. NeedsQuoting and AppendQuoted both take a fast path for ASCII bytes
 * and go through DecodeRune and IsPrintRune for the others. Invalid input is never an error: it is
 * stepped over one byte at a time and shown as hex.
 */
#include "internal/core/quote.h"

#include <cstdint>

namespace core {

// Needs i < s.size(). The lead byte gives the length and the first bits, and each continuation
// byte adds six more: E2 82 AC goes 2, 130, 8364, which is U+20AC. The size stays 1 until the
// whole sequence has passed.
int32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t r;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // The minimum rejects overlong forms, such as E0 80 80 for zero; surrogates and values past the
  // Unicode range are refused too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  size = n;
  return r;
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrintRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // control characters
  if (r == ' ') return true;
  if (IsSpaceRune(r)) return false;  // only the ASCII blank counts as printable space
  if (r == 0xAD) return false;  // soft hyphen, a format character
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;  // format characters
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;  // supplementary private use planes
  // The mask matches the last two code points of a plane, for example U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return true;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      // A backslash alone does not force quotes, so C:\tmp stays bare; it is doubled only once
      // something else requires quoting.
      if (c != '\\' && (c <= ' ' || c == '=' || c == '"' || c == 0x7F)) return true;
      ++i;
      continue;
    }
    size_t size;
    int32_t r = DecodeRune(s, i, size);
    if (r < 0 || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += size;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      // Advanced before the switch because its cases continue the outer loop directly.
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t size;
    int32_t r = DecodeRune(s, i, size);
    if (r < 0) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, size));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
    }
    i += size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace core
