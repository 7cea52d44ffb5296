/*
 * Turns one mailbox text into a canonical lower-case address, or into an error text that says what
 * stopped the reading. NormalizeEmail drives it: the text is lower-cased through a range table,
 * stripped of outer white space, then read by MailboxParser, which drops display name, comments
 * and folding space and joins local part and domain again. The parser holds one view and one
 * position that its reading methods move forward; only Parse moves it back, to try a second
 * reading. Because lower-casing comes first, characters quoted in parser errors are the lowered
 * ones.
 */
#include "internal/utils/emails.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/core/quote.h"

namespace utils {
namespace {

// Simple lower-case mappings of the Unicode Character Database 14.0 (UnicodeData.txt, field
// 13), as ranges: every code point lo, lo + stride, ... up to hi maps to itself plus delta.
struct LowerRange {
  int32_t lo, hi, delta, stride;
};
// Sorted by lo and free of overlaps, which the binary search in ToLowerRune depends on. Stride 2
// serves blocks where capitals and small letters alternate: {0x0139, 0x0147, 1, 2} takes 0x0139 to
// 0x013A, while 0x013A falls between the steps and stays. Some rows lead into ASCII: 0x0130 - 199
// is 0x69, the letter i.
constexpr LowerRange lowerRanges[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},      {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},     {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},     {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},  {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},  {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},     {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},   {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},   {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},   {0x1E900, 0x1E921, 34, 1},
};

bool isSpecialOrControl(uint8_t c) {
  // RFC 5322 specials, the quote, and everything that is not visible ASCII.
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '.':
    case '"':
      return true;
    default:
      return c <= ' ' || c >= 0x7F;
  }
}

bool isAtextASCII(uint8_t c) { return c < 0x80 && !isSpecialOrControl(c); }

// Decides whether localPart may drop the quotes. It has to agree with what dotAtomText accepts
// under strictDots, or a normalized address could fail when it is read again.
bool isDotAtomText(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c == '.') {
      // s[i + 1] stays in range: a final dot was refused above, so something follows every dot met
      // here.
      if (s[i + 1] == '.') return false;
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (!isAtextASCII(c)) return false;
      ++i;
      continue;
    }
    size_t size;
    int32_t r = core::DecodeRune(s, i, size);
    if (r < 0 || core::IsSpaceRune(r) || !core::IsPrintRune(r)) return false;
    i += size;
  }
  return true;
}

struct ParseError {
  std::string text;
};

// A recursive-descent reader of one RFC 5322 mailbox over text that is already lower-cased
// and trimmed. Non-ASCII characters are allowed where RFC 6532 allows them (atoms, quoted
// strings, comments); Unicode white space counts as folding white space.
class MailboxParser {
 public:
  // Keeps a view, not a copy, so the text must outlive the parser; the strings returned are copies
  // of their own.
  explicit MailboxParser(std::string_view s) : s(s) {}

  // Tries a bare address first, then an optional name with an address in angle brackets. For
  // "sales desk <a@b>" addrSpec reads sales, meets d where @ should be and fails; the text holds
  // '<', so pos goes back, phrase reads both words, and the result is a@b. Once a bare address has
  // been read, the second form is not tried: "a@b <c@d>" fails in end() at '<'.
  tl::expected<std::string, ParseError> Parse() {
    if (auto err = skipCFWS()) return tl::unexpected(*err);
    if (eof()) return fail("mail: no address");

    size_t start = pos;
    auto bare = addrSpec();
    if (bare) {
      if (auto err = end()) return tl::unexpected(*err);
      return *bare;
    }
    // Only a text that holds an angle bracket can be a display name and an angle-addr; for
    // anything else the bare address's own complaint is the useful one.
    if (s.find('<', start) == std::string_view::npos) return bare;
    pos = start;
    if (peek() != '<') {
      if (auto err = phrase()) return tl::unexpected(*err);
    }
    if (eof() || peek() != '<') return fail("mail: no angle-addr");
    ++pos;
    if (auto err = skipCFWS()) return tl::unexpected(*err);
    // Tested ahead of addrSpec, which would report <> as an invalid character in the local part.
    if (!eof() && peek() == '>') return fail("mail: empty angle-addr");
    auto inner = addrSpec();
    if (!inner) return inner;
    if (eof() || peek() != '>') return fail("mail: unclosed angle-addr");
    ++pos;
    if (auto err = end()) return tl::unexpected(*err);
    return *inner;
  }

 private:
  static tl::unexpected<ParseError> fail(std::string text) {
    return tl::unexpected(ParseError{std::move(text)});
  }

  bool eof() const { return pos >= s.size(); }
  // Does no bounds check, so eof() has to be ruled out first; spaceAt, printable, atextAt and
  // quoteHere carry the same precondition.
  uint8_t peek() const { return static_cast<uint8_t>(s[pos]); }

  // The character at pos as it should appear in an error.
  std::string quoteHere() const {
    size_t size;
    int32_t r = core::DecodeRune(s, pos, size);
    (void)r;
    return core::Quote(s.substr(pos, size));
  }

  // Length of the white-space character at pos, or 0.
  size_t spaceAt() const {
    auto c = peek();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return 1;
    if (c < 0x80) return 0;
    size_t size;
    int32_t r = core::DecodeRune(s, pos, size);
    return r >= 0 && core::IsSpaceRune(r) ? size : 0;
  }

  // Nothing returned means success, with pos at the end of the text or on the first character that
  // is neither white space nor '('. Callers therefore have to test eof() again before they peek.
  std::optional<ParseError> skipCFWS() {
    while (!eof()) {
      if (size_t n = spaceAt()) {
        pos += n;
      } else if (peek() == '(') {
        if (auto err = comment()) return err;
      } else {
        break;
      }
    }
    return std::nullopt;
  }

  // Starts on the '(' that skipCFWS saw, which lifts depth to 1 in the first pass. Nested comments
  // only move the counter: in (a(b)c) depth goes 1, 2, 1, 0, and reading stops behind the last
  // bracket.
  std::optional<ParseError> comment() {
    int depth = 0;
    while (!eof()) {
      auto c = peek();
      if (c == '(') {
        ++depth;
        ++pos;
      } else if (c == ')') {
        ++pos;
        if (--depth == 0) return std::nullopt;
      } else if (c == '\\') {
        ++pos;
        if (eof()) break;
        // Consumes the escaped character without the bracket tests, so \) does not close the
        // comment.
        if (auto err = printable()) return err;
      } else if (spaceAt() > 0) {
        pos += spaceAt();
      } else if (auto err = printable()) {
        return err;
      }
    }
    return ParseError{"mail: unclosed comment"};
  }

  // Steps over one visible character (ASCII or not); refuses control characters and invalid
  // UTF-8.
  std::optional<ParseError> printable() {
    auto c = peek();
    if (c < 0x80) {
      if (c < '!' || c == 0x7F) {
        // Space and tab pass because quotedString reads its content through here; a raw CR or LF
        // is refused as an invalid character.
        if (c == ' ' || c == '\t') {
          ++pos;
          return std::nullopt;
        }
        return ParseError{"mail: invalid character " + quoteHere()};
      }
      ++pos;
      return std::nullopt;
    }
    size_t size;
    int32_t r = core::DecodeRune(s, pos, size);
    if (r < 0) return ParseError{"mail: invalid UTF-8"};
    if (!core::IsPrintRune(r) && !core::IsSpaceRune(r)) {
      return ParseError{"mail: invalid character " + quoteHere()};
    }
    pos += size;
    return std::nullopt;
  }

  // Length of the atom character at pos, 0 when there is none; an error for bad UTF-8.
  tl::expected<size_t, ParseError> atextAt() const {
    auto c = peek();
    if (c < 0x80) return isAtextASCII(c) ? 1 : 0;
    size_t size;
    int32_t r = core::DecodeRune(s, pos, size);
    if (r < 0) return fail("mail: invalid UTF-8");
    if (core::IsSpaceRune(r) || !core::IsPrintRune(r)) return 0;
    return size;
  }

  // dot-atom-text (or, with `dots`, the looser atoms of a display name); the text read.
  tl::expected<std::string, ParseError> dotAtomText(std::string_view what, bool strictDots) {
    size_t start = pos;
    bool lastDot = true;  // nothing read yet counts as "after a dot"
    while (!eof()) {
      if (peek() == '.') {
        if (strictDots && lastDot) return fail("mail: misplaced dot in " + std::string(what));
        lastDot = true;
        ++pos;
        continue;
      }
      auto n = atextAt();
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) break;
      pos += *n;
      lastDot = false;
    }
    if (pos == start) return std::string();
    if (strictDots && lastDot) return fail("mail: misplaced dot in " + std::string(what));
    return std::string(s.substr(start, pos - start));
  }

  // The content of a quoted string, quoted pairs resolved.
  tl::expected<std::string, ParseError> quotedString() {
    ++pos;  // the opening quote
    std::string out;
    while (!eof()) {
      auto c = peek();
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c == '\\') {
        ++pos;
        if (eof()) break;
      }
      // Taken after the backslash is skipped, so out receives only the escaped character: \" adds
      // a plain quote and does not end the string.
      size_t from = pos;
      if (auto err = printable()) return tl::unexpected(*err);
      out.append(s.substr(from, pos - from));
    }
    return fail("mail: unclosed quoted string");
  }

  tl::expected<std::string, ParseError> localPart() {
    if (eof() || peek() == '@') return fail("mail: missing local part");
    if (peek() == '"') {
      auto content = quotedString();
      if (!content) return content;
      // Makes two spellings of one mailbox come out alike: "a.b"@c gives a.b@c, whereas "a b"@c
      // keeps its quotes, and so does an empty quoted string.
      if (isDotAtomText(*content)) return *content;
      // Keep the quotes where they carry meaning, with the minimum of escapes.
      std::string out = "\"";
      for (char c : *content) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return out;
    }
    return requiredDotAtom("local part");
  }

  tl::expected<std::string, ParseError> domain() {
    // The end of the text must be caught here, since requiredDotAtom would have no character to
    // quote in its error.
    if (eof() || spaceAt() > 0 || peek() == '(' || peek() == '>') {
      return fail("mail: missing domain");
    }
    // A domain literal is copied with its brackets; its content must be visible ASCII but is not
    // interpreted further.
    if (peek() == '[') {
      size_t start = pos++;
      while (!eof() && peek() != ']') {
        auto c = peek();
        if (c < '!' || c > '~' || c == '[' || c == '\\') {
          return fail("mail: invalid character " + quoteHere() + " in domain literal");
        }
        ++pos;
      }
      if (eof()) return fail("mail: unclosed domain literal");
      ++pos;
      return std::string(s.substr(start, pos - start));
    }
    return requiredDotAtom("domain");
  }

  // The dot-atom of a local part or a domain, which must not be empty.
  tl::expected<std::string, ParseError> requiredDotAtom(std::string_view what) {
    auto atom = dotAtomText(what, true);
    if (!atom) return atom;
    if (atom->empty()) {
      // An empty atom consumed nothing, so pos still points at the offending character; both
      // callers have ruled out the end of the text.
      return fail("mail: invalid character " + quoteHere() + " in " + std::string(what));
    }
    return *atom;
  }

  // White space and comments around the parts are stepped over and not copied, so "a (x) @ b"
  // gives a@b. Trailing ones are consumed too, which leaves pos where Parse expects '>' or the
  // end.
  tl::expected<std::string, ParseError> addrSpec() {
    if (auto err = skipCFWS()) return tl::unexpected(*err);
    auto local = localPart();
    if (!local) return local;
    if (auto err = skipCFWS()) return tl::unexpected(*err);
    if (eof() || peek() != '@') {
      // At the end of the text find gives npos, so the error that quotes a character is built only
      // when there is one.
      if (s.find('@', pos) == std::string_view::npos) return fail("mail: missing @ in address");
      return fail("mail: unexpected " + quoteHere() + " in address");
    }
    ++pos;
    if (auto err = skipCFWS()) return tl::unexpected(*err);
    auto dom = domain();
    if (!dom) return dom;
    if (auto err = skipCFWS()) return tl::unexpected(*err);
    return *local + "@" + *dom;
  }

  // display-name: one or more words (atoms, dotted atoms, quoted strings) with comments.
  std::optional<ParseError> phrase() {
    int words = 0;
    while (true) {
      if (auto err = skipCFWS()) return err;
      if (eof()) break;
      if (peek() == '"') {
        auto q = quotedString();
        if (!q) return q.error();
        ++words;
        continue;
      }
      auto atom = dotAtomText("display name", false);
      if (!atom) return atom.error();
      if (atom->empty()) break;
      ++words;
    }
    if (words == 0) return ParseError{"mail: missing word in display name"};
    if (!eof() && peek() != '<') {
      return ParseError{"mail: invalid character " + quoteHere() + " in display name"};
    }
    return std::nullopt;
  }

  // What may follow a complete mailbox: nothing but comments and white space.
  std::optional<ParseError> end() {
    if (auto err = skipCFWS()) return err;
    if (eof()) return std::nullopt;
    // A comma suggests a list of addresses, so it gets a message of its own.
    if (peek() == ',') return ParseError{"mail: expected a single address"};
    return ParseError{"mail: unexpected " + quoteHere() + " after address"};
  }

  std::string_view s;
  size_t pos = 0;
};

}  // namespace

// upper_bound finds the first row whose lo lies beyond r, so only the row before it can hold r.
// For 0x0101 that is {0x0100, 0x012E, 1, 2}: the offset 1 is no multiple of 2, and r comes back
// unchanged. The hi test covers gaps between rows, such as 0x00D7 after 0x00D6.
int32_t ToLowerRune(int32_t r) {
  if (r < 'A') return r;
  if (r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  auto it = std::upper_bound(std::begin(lowerRanges), std::end(lowerRanges), r,
                             [](int32_t v, const LowerRange& range) { return v < range.lo; });
  if (it == std::begin(lowerRanges)) return r;
  const LowerRange& range = *(it - 1);
  if (r <= range.hi && (r - range.lo) % range.stride == 0) return r + range.delta;
  return r;
}

// Maps each character by itself, without regard to its neighbours or to language. The length can
// change: 0x023A takes two bytes and becomes 0x2C65, which takes three, so offsets into s need not
// fit the result.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    size_t size;
    int32_t r = core::DecodeRune(s, i, size);
    // Bad bytes are carried over unchanged for the parser to refuse. One byte is copied while i
    // moves by size, so this relies on DecodeRune giving size 1 for them.
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      core::AppendRune(out, static_cast<uint32_t>(ToLowerRune(r)));
    }
    i += size;
  }
  return out;
}

// begin is set once, at the first character that is not white space, and end moves behind each
// such character, so inner spaces stay: "  a b " gives begin 2 and end 5. Invalid bytes count as
// text. The result is a view into s.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    size_t size;
    int32_t r = core::DecodeRune(s, i, size);
    bool space = r >= 0 && core::IsSpaceRune(r);
    if (!space) {
      if (!seen) begin = i;
      seen = true;
      end = i + size;
    }
    i += size;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

core::Result<std::string> NormalizeEmail(std::string_view email) {
  // Catches only a text of no bytes; one of nothing but white space reaches the parser and fails
  // there with "mail: no address".
  if (email.empty()) return core::Fail("email empty");
  std::string lowered = ToLower(email);
  // The trimmed view and the parser both point into lowered, which therefore has to live until
  // Parse returns.
  auto parsed = MailboxParser(TrimSpace(lowered)).Parse();
  if (!parsed) return core::Fail(std::move(parsed.error().text));
  return std::move(*parsed);
}

}  // namespace utils
