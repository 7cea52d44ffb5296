// A second reading of the codec's input, by Boost.JSON's event parser: whether it is JSON at
// all, and the top-level members of an object in document order with duplicates kept, which is
// what the codec's case folding and "last one wins" rules are defined over. Boost refuses two
// things the codec rightly takes: lone surrogate escapes (read as U+FFFD) and exponents too large
// for an int; and it reads 0e999 as NaN, which equals nothing. The reference rewrites these
// first (see ForReference), so that Boost judges the rest.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz::json {

enum class Kind { String, Null, Other };

struct Member {
  std::string key;  // as Boost decoded it: invalid UTF-8 bytes kept
  Kind kind = Kind::Other;
  std::string text;  // the string's value when kind is String
};

struct Reading {
  bool valid = false;
  Kind root = Kind::Other;  // Other also for arrays, numbers, ...: only objects matter here
  bool rootIsObject = false;
  std::vector<Member> members;  // rootIsObject only
};

Reading Read(std::string_view data);

// The whole text as a Boost value (invalid UTF-8 and lone surrogates allowed), or nothing.
std::optional<boost::json::value> Parse(std::string_view data);

// Whether the text is JSON in valid UTF-8 (lone surrogate escapes allowed).
bool IsStrictJSON(std::string_view data);

// The text with each escape of a surrogate that is not half of a pair replaced by \ufffd, and
// every exponent of more than two digits by 0.
std::string ForReference(std::string_view data);

bool IsValidUTF8(std::string_view s);
// Whether JSON text has a blank, tab or line break outside its strings.
bool HasSpaceOutsideStrings(std::string_view s);
// What the codec makes of a string's bytes: each byte that starts no well-formed UTF-8
// sequence becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
// The same in every string and key of a value.
boost::json::value ReplaceInvalidUTF8(const boost::json::value& v);

// Whether `key` names the field `name`: equal under simple case folding, for an ASCII name.
bool FoldsTo(std::string_view key, std::string_view name);

// What decoding `reading` into these fields must give: per field, whether it was set and its
// value (decoded text for string fields; for raw ones the member's kind and, for a string, its
// text). `ok` false when a string field meets a value that is neither a string nor null, or
// when the root is neither an object nor null.
struct FieldDef {
  std::string_view name;
  bool raw;
};
struct Expected {
  bool ok = false;
  std::vector<std::optional<Member>> fields;
};
Expected Expect(const Reading& reading, std::span<const FieldDef> fields);

}  // namespace fuzz::json
