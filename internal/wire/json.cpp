#include "internal/wire/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/core/quote.h"

namespace pusher::json {
namespace {

using uchar = unsigned char;

// Why a scan stopped. Only static texts and the offending byte are kept, so that no message is
// built unless the caller sees the failure.
struct Fault {
  enum Kind : uint8_t { badChar, end, tooDeep, wrongType };
  Kind kind = end;
  uchar c = 0;
  const char* context = "";  // badChar: where the byte was met; wrongType: the JSON kind found
  std::string_view field;    // wrongType: the field that wanted a string, empty for the root
};

std::string quoteChar(uchar c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char hex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', hex[c >> 4], hex[c & 15], '\''};
}

core::Error toError(const Fault& f) {
  switch (f.kind) {
    case Fault::badChar:
      return core::Error("invalid character " + quoteChar(f.c) + " " + f.context);
    case Fault::tooDeep:
      return core::Error("exceeded max depth");
    case Fault::wrongType:
      if (f.field.empty())
        return core::Error(std::string("cannot decode ") + f.context + " into an object");
      return core::Error(std::string("cannot decode ") + f.context + " into string field \"" +
                         std::string(f.field) + "\"");
    case Fault::end:
      break;
  }
  return core::Error("unexpected end of JSON input");
}

struct Cursor {
  const uchar* begin;
  const uchar* p;
  const uchar* end;
  Fault fault;

  explicit Cursor(std::string_view s)
      : begin(reinterpret_cast<const uchar*>(s.data())), p(begin), end(begin + s.size()) {}

  // Records the byte at p as unexpected (or the end of input) and returns false.
  bool bad(const char* context) {
    if (p == end) {
      fault.kind = Fault::end;
    } else {
      fault.kind = Fault::badChar;
      fault.c = *p;
      fault.context = context;
    }
    return false;
  }
};

// Byte classes inside strings, one table per use so that each inner loop tests one lookup.
enum : uchar { plain = 0, quote, backslash, control, html, nonAscii, escape };

constexpr std::array<uchar, 256> makeTable(bool compacting, bool decoding) {
  std::array<uchar, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = control;
  t['"'] = quote;
  t['\\'] = backslash;
  if (compacting) t['<'] = t['>'] = t['&'] = html;
  // Compaction checks UTF-8 too: receivers must get valid text, and U+2028 and U+2029 are
  // escaped.
  if (compacting || decoding) {
    for (int i = 0x80; i < 0x100; ++i) t[i] = nonAscii;
  }
  return t;
}
constexpr auto scanTable = makeTable(false, false);
constexpr auto compactTable = makeTable(true, false);
constexpr auto decodeTable = makeTable(false, true);

constexpr std::array<uchar, 256> encodeTable = [] {
  std::array<uchar, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = escape;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = escape;
  for (int i = 0x80; i < 0x100; ++i) t[i] = nonAscii;
  return t;
}();

// Where a run of bytes that need no attention ends, for one of the tables above. Strings are
// mostly plain text, so on x86-64 sixteen bytes are tested at once.
enum class Run { scan, compact, decode, encode };

template <Run use>
constexpr const std::array<uchar, 256>& runTable() {
  if constexpr (use == Run::scan) return scanTable;
  if constexpr (use == Run::compact) return compactTable;
  if constexpr (use == Run::decode) return decodeTable;
  return encodeTable;
}

#if defined(__SSE2__)
// Bit i set when byte i of v ends a run.
template <Run use>
inline unsigned stopMask(__m128i v) {
  const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  __m128i stop = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // below 0x20
  stop = _mm_or_si128(stop, _mm_or_si128(is('"'), is('\\')));
  if constexpr (use == Run::compact || use == Run::encode) {
    stop = _mm_or_si128(stop, _mm_or_si128(is('<'), _mm_or_si128(is('>'), is('&'))));
  }
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
  if constexpr (use != Run::scan) {
    mask |= static_cast<unsigned>(_mm_movemask_epi8(v));  // bytes from 0x80
  }
  return mask;
}

// [begin, end) is the whole buffer, p inside it.
template <Run use>
inline const uchar* skipPlain(const uchar* begin, const uchar* p, const uchar* end) {
  for (; end - p >= 16; p += 16) {
    const unsigned mask = stopMask<use>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + std::countr_zero(mask);
  }
  if (p == end) return p;
  unsigned mask;
  if (end - begin >= 16) {
    // The last sixteen bytes of the buffer, minus those already tested.
    mask = stopMask<use>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)));
    mask >>= 16 - (end - p);
  } else {
    // A short buffer, padded with a plain letter so that the same test applies.
    alignas(16) uchar last[16];
    std::memset(last, 'a', sizeof last);
    std::memcpy(last, p, end - p);
    mask = stopMask<use>(_mm_load_si128(reinterpret_cast<const __m128i*>(last)));
  }
  return mask != 0 ? p + std::countr_zero(mask) : end;
}
#else
template <Run use>
inline const uchar* skipPlain(const uchar*, const uchar* p, const uchar* end) {
  while (p < end && runTable<use>()[*p] == plain) ++p;
  return p;
}
#endif

inline bool isSpace(uchar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(uchar c) { return c >= '0' && c <= '9'; }
inline int hexValue(uchar c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at p, or 0 when its first byte starts none (overlong
// forms, surrogates and code points above U+10FFFF included). Such a byte counts on its own.
inline int utf8Length(const uchar* p, const uchar* end) {
  const uchar b = *p;
  if (b < 0x80) return 1;
  const auto cont = [&](ptrdiff_t i, uchar lo = 0x80, uchar hi = 0xBF) {
    return end - p > i && p[i] >= lo && p[i] <= hi;
  };
  if (b < 0xC2) return 0;
  if (b < 0xE0) return cont(1) ? 2 : 0;
  if (b < 0xF0) {
    const uchar lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b < 0xF5) {
    const uchar lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// What the scanner does with the bytes it passes: nothing (validation), or copy them with
// whitespace dropped and some characters replaced (compaction).
struct Validate {
  static constexpr bool compacting = false;
  void drop(const uchar*, const uchar*) {}
  void replace(const uchar*, size_t, std::string_view) {}
};

struct Compact {
  static constexpr bool compacting = true;
  std::string& out;
  const uchar* run;  // first byte scanned but not yet copied

  void flush(const uchar* to) {
    out.append(reinterpret_cast<const char*>(run), to - run);
    run = to;
  }
  void drop(const uchar* from, const uchar* to) {
    flush(from);
    run = to;
  }
  void replace(const uchar* at, size_t n, std::string_view with) {
    flush(at);
    out.append(with);
    run = at + n;
  }
};

template <class Sink>
inline void skipSpace(Cursor& c, Sink& sink) {
  if (c.p != c.end && *c.p > ' ') return;  // the usual case: no whitespace at all
  const uchar* q = c.p;
  while (q < c.end && isSpace(*q)) ++q;
  if constexpr (Sink::compacting) {
    if (q != c.p) sink.drop(c.p, q);
  }
  c.p = q;
}

// c.p at the backslash; only checks the escape.
bool scanEscape(Cursor& c) {
  ++c.p;
  if (c.p == c.end) return c.bad("");
  switch (*c.p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++c.p;
      return true;
    case 'u':
      ++c.p;
      for (int i = 0; i < 4; ++i, ++c.p) {
        if (c.p == c.end || hexValue(*c.p) < 0) return c.bad("in \\u hexadecimal character escape");
      }
      return true;
    default:
      return c.bad("in string escape code");
  }
}

// c.p just past the opening quote; leaves it just past the closing one.
template <class Sink>
bool scanString(Cursor& c, Sink& sink) {
  constexpr Run use = Sink::compacting ? Run::compact : Run::scan;
  constexpr const auto& table = runTable<use>();
  const uchar* p = c.p;
  const uchar* const end = c.end;
  for (;;) {
    p = skipPlain<use>(c.begin, p, end);
    if (p == end) {
      c.p = p;
      return c.bad("");
    }
    switch (table[*p]) {
      case quote:
        c.p = p + 1;
        return true;
      case backslash:
        c.p = p;
        if (!scanEscape(c)) return false;
        p = c.p;
        break;
      case html:
        sink.replace(p, 1, *p == '<' ? "\\u003c" : *p == '>' ? "\\u003e" : "\\u0026");
        ++p;
        break;
      case nonAscii:
        // Text outside ASCII comes in runs: check a whole run before looking for the next stop.
        do {
          const int n = utf8Length(p, end);
          if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            sink.replace(p, 3, p[2] == 0xA8 ? "\\u2028" : "\\u2029");
            p += 3;
          } else if (n == 0) {
            sink.replace(p, 1, "\\ufffd");
            ++p;
          } else {
            p += n;
          }
        } while (p != end && *p >= 0x80);
        break;
      default:
        c.p = p;
        return c.bad("in string literal");
    }
  }
}

bool scanNumber(Cursor& c) {
  const uchar* p = c.p;
  const uchar* const end = c.end;
  const auto digits = [&] {
    while (p < end && isDigit(*p)) ++p;
  };
  const auto fail = [&](const char* context) {
    c.p = p;
    return c.bad(context);
  };
  if (*p == '-' && ++p == end) return fail("");
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    digits();
  } else {
    return fail("in numeric literal");
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return fail("after decimal point in numeric literal");
    digits();
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return fail("in exponent of numeric literal");
    digits();
  }
  c.p = p;
  return true;
}

bool scanLiteral(Cursor& c, std::string_view word, const char* context) {
  for (char w : word) {
    if (c.p == c.end || *c.p != static_cast<uchar>(w)) return c.bad(context);
    ++c.p;
  }
  return true;
}

// c.p where an object key should start; leaves it just past the colon.
template <class Sink>
bool scanKey(Cursor& c, Sink& sink) {
  if (c.p == c.end || *c.p != '"') return c.bad("looking for beginning of object key string");
  ++c.p;
  if (!scanString(c, sink)) return false;
  skipSpace(c, sink);
  if (c.p == c.end || *c.p != ':') return c.bad("after object key");
  ++c.p;
  return true;
}

// Scans one value (leading whitespace allowed, trailing left alone) inside `depth` containers
// already open; more than `limit` open containers in all fail with tooDeep. Nesting is tracked in a
// bit stack instead of the call stack, so depth costs no stack frames; its words are cleared as
// they come into use, so nothing is set up front.
template <class Sink>
bool scanValue(Cursor& c, Sink& sink, int depth, int limit = maxDepth) {
  uint64_t objects[maxDepth / 64 + 1];  // bit i: container i is an object
  int open = 0;
  for (;;) {
    skipSpace(c, sink);
    if (c.p == c.end) return c.bad("");
    switch (*c.p) {
      case '{':
      case '[': {
        if (depth + open >= limit) {
          c.fault.kind = Fault::tooDeep;
          return false;
        }
        const bool object = *c.p == '{';
        const uint64_t bit = uint64_t{1} << (open & 63);
        if ((open & 63) == 0) objects[open >> 6] = 0;
        if (object) {
          objects[open >> 6] |= bit;
        } else {
          objects[open >> 6] &= ~bit;
        }
        ++open;
        ++c.p;
        skipSpace(c, sink);
        if (c.p < c.end && *c.p == (object ? '}' : ']')) {
          ++c.p;
          --open;
          break;
        }
        if (object && !scanKey(c, sink)) return false;
        continue;
      }
      case '"':
        ++c.p;
        if (!scanString(c, sink)) return false;
        break;
      case 't':
        if (!scanLiteral(c, "true", "in literal true")) return false;
        break;
      case 'f':
        if (!scanLiteral(c, "false", "in literal false")) return false;
        break;
      case 'n':
        if (!scanLiteral(c, "null", "in literal null")) return false;
        break;
      default:
        if (*c.p != '-' && !isDigit(*c.p)) return c.bad("looking for beginning of value");
        if (!scanNumber(c)) return false;
        break;
    }
    // A value has ended: close what it ends, or step to the next element.
    for (;;) {
      if (open == 0) return true;
      skipSpace(c, sink);
      if (c.p == c.end) return c.bad("");
      const int top = open - 1;
      const bool object = (objects[top >> 6] >> (top & 63)) & 1;
      if (*c.p == (object ? '}' : ']')) {
        ++c.p;
        --open;
        continue;
      }
      if (*c.p != ',') return c.bad(object ? "after object key:value pair" : "after array element");
      ++c.p;
      if (object) {
        skipSpace(c, sink);
        if (!scanKey(c, sink)) return false;
      }
      break;
    }
  }
}

// p at a backslash inside a string: appends what the escape stands for and moves p past it;
// false, with the cursor's error, for an escape that is not valid. Kept out of decodeRest's
// loop, which plain text runs through.
bool decodeEscape(Cursor& c, const uchar*& p, std::string& out) {
  const uchar* const end = c.end;
  c.p = p + 1;
  if (c.p == end) return c.bad("");
  const uchar e = *c.p;
  char simple = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      simple = static_cast<char>(e);
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return c.bad("in string escape code");
  }
  if (simple) {
    out.push_back(simple);
    p += 2;
    return true;
  }
  const auto hex4 = [&](const uchar* q) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = q + i < end ? hexValue(q[i]) : -1;
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  };
  int r = hex4(p + 2);
  if (r < 0) {
    c.p = p + 2;
    while (c.p < end && hexValue(*c.p) >= 0) ++c.p;
    return c.bad("in \\u hexadecimal character escape");
  }
  p += 6;
  if (r >= 0xD800 && r < 0xE000) {
    // A surrogate counts only as the first half of a pair written as two escapes.
    const int low = r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    } else {
      r = 0xFFFD;
    }
  }
  core::AppendRune(out, static_cast<uint32_t>(r));
  return true;
}

// Appends the decoded rest of a string (c.p inside it) to out; leaves c.p past the closing quote.
bool decodeRest(Cursor& c, std::string& out) {
  const uchar* p = c.p;
  const uchar* const end = c.end;
  for (;;) {
    const uchar* run = p;
    for (;;) {
      p = skipPlain<Run::decode>(c.begin, p, end);
      if (p == end || *p < 0x80) break;
      const int n = utf8Length(p, end);
      if (n == 0) break;
      p += n;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) {
      c.p = p;
      return c.bad("");
    }
    switch (decodeTable[*p]) {
      case quote:
        c.p = p + 1;
        return true;
      case nonAscii:  // a byte that starts no valid sequence
        out.append("\xEF\xBF\xBD");
        ++p;
        break;
      case backslash:
        if (!decodeEscape(c, p, out)) return false;
        break;
      default:
        c.p = p;
        return c.bad("in string literal");
    }
  }
}

// c.p just past the opening quote. Plain ASCII text is returned as a view of the input;
// anything else is decoded into scratch.
bool decodeKey(Cursor& c, std::string& scratch, std::string_view& key) {
  const uchar* start = c.p;
  const uchar* p = start;
  p = skipPlain<Run::decode>(c.begin, p, c.end);
  if (p < c.end && *p == '"') {
    key = {reinterpret_cast<const char*>(start), static_cast<size_t>(p - start)};
    c.p = p + 1;
    return true;
  }
  scratch.clear();
  if (!decodeRest(c, scratch)) return false;
  key = scratch;
  return true;
}

bool decodeString(Cursor& c, std::string& out) {
  const uchar* start = c.p;
  const uchar* p = start;
  p = skipPlain<Run::decode>(c.begin, p, c.end);
  if (p < c.end && *p == '"') {
    out.assign(reinterpret_cast<const char*>(start), p - start);
    c.p = p + 1;
    return true;
  }
  out.clear();
  return decodeRest(c, out);
}

inline char lowerAscii(uchar c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Equal under simple case folding, for an ASCII name: besides ASCII letters, only the Kelvin
// sign and the long s fold onto ASCII ('k' and 's').
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (const char n : name) {
    if (i == key.size()) return false;
    const auto k = static_cast<uchar>(key[i]);
    char folded;
    if (k < 0x80) {
      folded = lowerAscii(k);
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != lowerAscii(static_cast<uchar>(n))) return false;
  }
  return i == key.size();
}

// Names and keys are a few bytes long: a plain loop beats a call to memcmp.
inline bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

const Field* matchField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (sameBytes(f.name, key)) return &f;
  }
  for (const Field& f : fields) {
    if (foldEqual(key, f.name)) return &f;
  }
  return nullptr;
}

const char* kindName(uchar first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

// c.p just past the root's opening brace.
bool decodeMembers(Cursor& c, std::span<const Field> fields, int compactDepth) {
  Validate validate;
  std::string scratch;  // used only by keys with escapes or non-ASCII bytes
  skipSpace(c, validate);
  if (c.p < c.end && *c.p == '}') {
    ++c.p;
    return true;
  }
  for (;;) {
    if (c.p == c.end || *c.p != '"') return c.bad("looking for beginning of object key string");
    ++c.p;
    std::string_view key;
    if (!decodeKey(c, scratch, key)) return false;
    skipSpace(c, validate);
    if (c.p == c.end || *c.p != ':') return c.bad("after object key");
    ++c.p;
    skipSpace(c, validate);
    if (c.p == c.end) return c.bad("");

    const Field* f = matchField(fields, key);
    if (f == nullptr) {
      if (!scanValue(c, validate, 1)) return false;
    } else if (f->kind == FieldKind::compact) {
      // The value is checked here anyway: writing it out compact in the same pass spares
      // every later user of it a pass of its own.
      f->out->clear();
      Compact sink{*f->out, c.p};
      if (!scanValue(c, sink, 0, compactDepth)) return false;
      sink.flush(c.p);
    } else if (*c.p == '"') {
      ++c.p;
      if (!decodeString(c, *f->out)) return false;
    } else if (*c.p == 'n') {
      if (!scanLiteral(c, "null", "in literal null")) return false;
    } else {
      // The value must still be valid JSON: a syntax error is reported as such.
      const uchar first = *c.p;
      if (!scanValue(c, validate, 1)) return false;
      c.fault = {Fault::wrongType, 0, kindName(first), f->name};
      return false;
    }

    skipSpace(c, validate);
    if (c.p == c.end) return c.bad("");
    if (*c.p == '}') {
      ++c.p;
      return true;
    }
    if (*c.p != ',') return c.bad("after object key:value pair");
    ++c.p;
    skipSpace(c, validate);
  }
}

bool decodeRoot(Cursor& c, std::span<const Field> fields, int compactDepth) {
  Validate validate;
  skipSpace(c, validate);
  if (c.p == c.end) return c.bad("");
  const uchar first = *c.p;
  if (first == '{') {
    ++c.p;
    if (!decodeMembers(c, fields, compactDepth)) return false;
  } else if (!scanValue(c, validate, 0)) {
    return false;
  }
  skipSpace(c, validate);
  if (c.p != c.end) return c.bad("after top-level value");
  if (first != '{' && first != 'n') {
    c.fault = {Fault::wrongType, 0, kindName(first), {}};
    return false;
  }
  return true;
}

void appendEscape(std::string& out, uchar b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char e[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
      out.append(e, 6);
    }
  }
}

}  // namespace

core::Status DecodeObject(std::string_view data, std::span<const Field> fields, int compactDepth) {
  Cursor c(data);
  if (decodeRoot(c, fields, std::min(compactDepth, maxDepth - 1))) return {};
  return tl::unexpected(toError(c.fault));
}

void AppendString(std::string& out, std::string_view s) {
  const auto* const begin = reinterpret_cast<const uchar*>(s.data());
  const uchar* const end = begin + s.size();
  const uchar* p = begin;
  const uchar* run = p;
  const auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  out.push_back('"');
  for (;;) {
    p = skipPlain<Run::encode>(begin, p, end);
    if (p == end) break;
    const uchar cls = encodeTable[*p];
    if (cls == nonAscii) {
      const int n = utf8Length(p, end);
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush();
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
        run = p;
      } else if (n == 0) {
        flush();
        out.append("\\ufffd");
        run = ++p;
      } else {
        p += n;
      }
      continue;
    }
    flush();
    appendEscape(out, *p);
    run = ++p;
  }
  flush();
  out.push_back('"');
}

core::Status AppendCompact(std::string& out, std::string_view raw) {
  const size_t mark = out.size();
  Cursor c(raw);
  Compact sink{out, c.p};
  bool ok = scanValue(c, sink, 0);
  if (ok) {
    sink.flush(c.p);
    Validate validate;
    skipSpace(c, validate);
    if (c.p != c.end) ok = c.bad("after top-level value");
  }
  if (ok) return {};
  out.resize(mark);
  return tl::unexpected(toError(c.fault));
}

}  // namespace pusher::json
