/*
 * Every text is first rewritten by ForReference, then judged by Boost.JSON. Read runs the event
 * parser, whose Handler fills a Reading with the root's kind and its top-level members; Parse and
 * IsStrictJSON use the ordinary parser on the same rewritten text. Expect then matches a Reading's
 * members to field definitions and works out the result a decoder must give. The UTF-8 helpers
 * share sequenceAt, so checking and replacing agree on what is well formed.
 */
#include "tests/fuzz/json_reference.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>

namespace fuzz::json {
namespace bj = boost::json;

namespace {

// The codec refuses containers nested this deep; Boost must not refuse earlier.
constexpr int depthLimit = 10000;

bj::parse_options options() {
  bj::parse_options opts;
  opts.max_depth = depthLimit;
  // Bad bytes come through undecided, so Expect can replace them itself; IsStrictJSON turns this
  // off again.
  opts.allow_invalid_utf8 = true;
  return opts;
}

// Boost's basic_parser requires these four limits and the full set of callbacks. Every callback
// returns true, so only the parser's own checks can stop a parse.
struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Borrowed, and written by the callbacks: Read must set it before the first write_some.
  Reading* out;
  // Containers open around the current position: 0 at the root, 1 directly inside it.
  int depth = 0;
  // The parser may deliver a key or string in pieces; they gather here and are cleared at its end,
  // so the next one starts empty.
  std::string part;

  // A value starts at the current depth: record its kind if it is a root member's value.
  void value(Kind kind) {
    if (depth == 0) out->root = kind;
    // Depth 1 is also reached inside a root array, hence the rootIsObject test. The member
    // concerned is the last one, as its key came just before.
    if (depth == 1 && out->rootIsObject && !out->members.empty()) out->members.back().kind = kind;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (depth == 0) out->rootIsObject = true;
    // Must run before depth grows, so that a container counts where it stands: in {"a":[1]} the
    // array is recorded for a at depth 1, and the 1 inside, at depth 2, is ignored.
    value(Kind::Other);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    value(Kind::Other);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    // Keys of nested objects are dropped; a repeated key gets a new entry.
    if (depth == 1 && out->rootIsObject) out->members.push_back(Member{std::move(part)});
    part.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    value(Kind::String);
    if (depth == 1 && out->rootIsObject && !out->members.empty()) {
      out->members.back().text = std::move(part);
    }
    // Needed after the move, which leaves the string unspecified, and also for strings that were
    // not stored.
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) {
    value(Kind::Other);
    return true;
  }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) {
    value(Kind::Other);
    return true;
  }
  bool on_double(double, bj::string_view, bj::error_code&) {
    value(Kind::Other);
    return true;
  }
  bool on_bool(bool, bj::error_code&) {
    value(Kind::Other);
    return true;
  }
  bool on_null(bj::error_code&) {
    value(Kind::Null);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629), 0 if none starts there.
size_t sequenceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const auto at = [&](size_t k) {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut short is refused
    // without reading outside the text.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const auto cont = [](unsigned char c, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return c >= lo && c <= hi;
  };
  if (b < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate.
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\\uXXXX" at s[i], or -1.
int escapeAt(std::string_view s, size_t i) {
  // The length test comes first, so i may lie past the end, as it can when ForReference looks for
  // a second half.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

}  // namespace

std::string ForReference(std::string_view data) {
  std::string out(data);
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!inString) {
      inString = out[i] == '"';
      // Outside strings a letter e followed by digits is an exponent, or invalid either way.
      if (out[i] == 'e' || out[i] == 'E') {
        size_t from = i + 1;
        if (from < out.size() && (out[from] == '+' || out[from] == '-')) ++from;
        size_t to = from;
        while (to < out.size() && out[to] >= '0' && out[to] <= '9') ++to;
        // 1e999 becomes 1e0 and 1e-400 becomes 1e-0, while 1e25 stays. Values from Parse change
        // with it: 1e100 reads as 1.
        if (to - from > 2) out.replace(from, to - from, "0");
      }
      continue;
    }
    if (out[i] == '"') {
      inString = false;
      continue;
    }
    if (out[i] != '\\') continue;
    const int unit = escapeAt(out, i);
    if (unit < 0xD800 || unit >= 0xE000) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    // Only a high half may open a pair; a low half in first place is alone.
    const int low = unit < 0xDC00 ? escapeAt(out, i + 6) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      // With the loop's own step this passes all 12 characters of the pair.
      i += 11;
      continue;
    }
    out.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

Reading Read(std::string_view input) {
  const std::string data = ForReference(input);
  Reading r;
  bj::basic_parser<Handler> p(options());
  p.handler().out = &r;
  bj::error_code ec;
  // With false for "more to come", an unfinished document is an error. The parser stops after the
  // root value, so the rest is checked below.
  size_t n = p.write_some(false, data.data(), data.size(), ec);
  // A fresh Reading, so members gathered before the error do not leak out.
  if (ec) return Reading{};
  for (; n < data.size(); ++n) {
    if (!isSpace(data[n])) return Reading{};
  }
  r.valid = true;
  return r;
}

std::optional<bj::value> Parse(std::string_view input) {
  const std::string data = ForReference(input);
  bj::error_code ec;
  // Unlike a Reading, the resulting object keeps only the last of duplicate keys.
  auto v = bj::parse(data, ec, {}, options());
  if (ec) return std::nullopt;
  return v;
}

bool IsStrictJSON(std::string_view input) {
  auto opts = options();
  opts.allow_invalid_utf8 = false;
  bj::error_code ec;
  bj::parse(ForReference(input), ec, {}, opts);
  return !ec;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HasSpaceOutsideStrings(std::string_view s) {
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (inString) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        inString = false;
      }
    } else if (s[i] == '"') {
      inString = true;
    } else if (isSpace(s[i])) {
      return true;
    }
  }
  return false;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceAt(s, i);
    // One replacement per byte, not per broken sequence: E2 98 at the end of the text gives two.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

boost::json::value ReplaceInvalidUTF8(const boost::json::value& v) {
  if (v.is_string()) return boost::json::value(ReplaceInvalidUTF8(std::string_view(v.as_string())));
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.as_array()) out.push_back(ReplaceInvalidUTF8(e));
    return out;
  }
  if (v.is_object()) {
    boost::json::object out;
    for (const auto& [k, e] : v.as_object()) {
      // Keys that differ only in their invalid bytes become equal here, and the later one
      // overwrites the earlier.
      out[ReplaceInvalidUTF8(std::string_view(k))] = ReplaceInvalidUTF8(e);
    }
    return out;
  }
  return v;
}

bool FoldsTo(std::string_view key, std::string_view name) {
  // Outside ASCII only KELVIN SIGN (to k) and LATIN SMALL LETTER LONG S (to s) fold onto
  // ASCII letters.
  std::string folded;
  for (size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded.push_back('k');
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded.push_back('s');
      i += 2;
    } else {
      // No other character can match, since the name is ASCII.
      return false;
    }
  }
  std::string lowered(name);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return folded == lowered;
}

Expected Expect(const Reading& reading, std::span<const FieldDef> fields) {
  Expected want;
  want.fields.resize(fields.size());
  if (!reading.valid) return want;
  if (!reading.rootIsObject) {
    want.ok = reading.root == Kind::Null;
    return want;
  }
  for (const Member& m : reading.members) {
    const std::string key = ReplaceInvalidUTF8(m.key);
    // An exact name is preferred to a folded one.
    size_t index = fields.size();
    // An index equal to fields.size() means not found; it ends both loops at the first hit and
    // skips the second after an exact one.
    for (size_t i = 0; i < fields.size() && index == fields.size(); ++i) {
      if (fields[i].name == key) index = i;
    }
    for (size_t i = 0; i < fields.size() && index == fields.size(); ++i) {
      if (FoldsTo(key, fields[i].name)) index = i;
    }
    if (index == fields.size()) continue;
    if (fields[index].raw) {
      want.fields[index] = m;
      continue;
    }
    // Ends with ok still false; fields set by earlier members stay in the result.
    if (m.kind == Kind::Other) return want;
    // Null leaves a string field as it was: {"a":"x","a":null} still expects x.
    if (m.kind == Kind::String)
      want.fields[index] = Member{m.key, m.kind, ReplaceInvalidUTF8(m.text)};
  }
  want.ok = true;
  return want;
}

}  // namespace fuzz::json
