// The small JSON scanner under the wire codec: one pass, no recursion, no allocation beyond the
// strings it fills. Decoding keeps raw bytes where asked; encoding writes the protocol's escapes.
// Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace pusher::json {

// Containers nested deeper than this are refused, as general-purpose decoders do.
inline constexpr int maxDepth = 10000;

enum class FieldKind {
  string,   // a JSON string (escapes decoded) or null (field left as it was)
  compact,  // any JSON value, null included, as AppendCompact writes it
};

struct Field {
  std::string_view name;
  FieldKind kind;
  std::string* out;
};

// Decodes `data` as exactly one JSON value into `fields`. Object keys match a field's name
// exactly, else under simple case folding (the first such field in table order); unknown keys
// are skipped but still validated; the last duplicate wins. The literal null sets nothing.
// Fails on invalid JSON, trailing data, empty input, a top-level value that is neither an object
// nor null, and a String field holding another type. A Compact field's value may hold at most
// `compactDepth` nested containers (and never more than maxDepth - 1, the root's own limit).
core::Status DecodeObject(std::string_view data, std::span<const Field> fields,
                          int compactDepth = maxDepth - 1);

// Appends `s` as a JSON string: quotes, backslash escapes, \u00XX for other control characters
// and for < > &, \u2028 \u2029, and \ufffd for each byte of invalid UTF-8.
void AppendString(std::string& out, std::string_view s);

// Appends the one JSON value in `raw` with whitespace outside strings removed, < > & U+2028
// U+2029 escaped inside strings and each byte of invalid UTF-8 there written as \ufffd; every
// other byte is copied as it is. Its output given again comes out unchanged. Fails, leaving
// `out` as it was, when `raw` is not exactly one valid JSON value (whitespace around it allowed).
core::Status AppendCompact(std::string& out, std::string_view raw);

}  // namespace pusher::json
