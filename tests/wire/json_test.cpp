#include "internal/wire/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace pusher::json {
namespace {

// Each byte of invalid UTF-8 as U+FFFD, as compaction writes it (by its escape).
std::string replaceInvalid(std::string_view s) {
  std::string out;
  AppendString(out, s);
  boost::json::error_code ec;
  auto v = boost::json::parse(out, ec);
  return std::string(v.as_string());
}

// The value with every string and key made valid UTF-8 as compaction does.
boost::json::value sanitized(const boost::json::value& v) {
  if (v.is_string()) return boost::json::value(replaceInvalid(v.as_string()));
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.as_array()) out.push_back(sanitized(e));
    return out;
  }
  if (v.is_object()) {
    boost::json::object out;
    for (const auto& [k, e] : v.as_object()) out[replaceInvalid(k)] = sanitized(e);
    return out;
  }
  return v;
}

// Key matching on field tables the messages do not have: names that differ only in case, and
// names with the letters that non-ASCII characters fold onto.
TEST(DecodeObject, KeyMatching) {
  const struct {
    std::string input;
    std::vector<std::string> want;  // one value per field
  } foo[] = {
      {R"({"foo":"a"})", {"", "a"}},
      {R"({"Foo":"b"})", {"b", ""}},
      {R"({"FOO":"c"})", {"c", ""}},  // folded: the first field in table order
      {R"({"FOO":"c","foo":"d"})", {"c", "d"}},
      {R"({"foo":"d","fOo":"e"})", {"e", "d"}},
  };
  for (const auto& c : foo) {
    SCOPED_TRACE(c.input);
    std::string upper, lower;
    const Field fields[] = {{"Foo", FieldKind::string, &upper}, {"foo", FieldKind::string, &lower}};
    ASSERT_TRUE(DecodeObject(c.input, fields).has_value());
    EXPECT_EQ(upper, c.want[0]);
    EXPECT_EQ(lower, c.want[1]);
  }

  const struct {
    std::string input;
    std::vector<std::string> want;
  } folding[] = {
      {R"({"\u212aind":"x"})", {"x", ""}},         // Kelvin sign, escaped
      {"{\"\xE2\x84\xAAIND\":\"x\"}", {"x", ""}},  // Kelvin sign, raw
      {"{\"\xC5\xBFIZE\":\"y\"}", {"", "y"}},      // long s
      {R"({"\u017fize":"y"})", {"", "y"}},
      {"{\"k\xC4\xB1nd\":\"x\"}", {"", ""}},  // dotless i folds onto nothing
      {R"({"kindd":"x","kin":"x","size ":"y"})", {"", ""}},
      {"{\"\xE2\x84\":\"x\"}", {"", ""}},  // a cut Kelvin sign is only invalid UTF-8
  };
  for (const auto& c : folding) {
    SCOPED_TRACE(c.input);
    std::string kind, size;
    const Field fields[] = {{"kind", FieldKind::string, &kind}, {"size", FieldKind::string, &size}};
    ASSERT_TRUE(DecodeObject(c.input, fields).has_value());
    EXPECT_EQ(kind, c.want[0]);
    EXPECT_EQ(size, c.want[1]);
  }
}

// Plain runs are skipped a word at a time: a character that needs work must be found at every
// offset within and across words.
TEST(Scanner, NotableCharacterAtEveryOffset) {
  const struct {
    std::string raw;      // as a string field holds it
    std::string escaped;  // as AppendString writes it
    std::string inJson;   // as it may stand inside a JSON string
    std::string decoded;  // what decoding that gives
    std::string compact;  // what compaction makes of inJson
  } notable[] = {
      {"\"", R"(\")", R"(\")", "\"", R"(\")"},
      {"\\", R"(\\)", R"(\u0041)", "A", R"(\u0041)"},
      {"<", R"(\u003c)", "<", "<", R"(\u003c)"},
      {"&", R"(\u0026)", "&", "&", R"(\u0026)"},
      {"\n", R"(\n)", R"(\n)", "\n", R"(\n)"},
      {"\x1f", R"(\u001f)", R"(\u001f)", "\x1f", R"(\u001f)"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xFF", R"(\ufffd)", "\xFF", "\xEF\xBF\xBD", R"(\ufffd)"},
      {"\xE2\x82", R"(\ufffd\ufffd)", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", R"(\ufffd\ufffd\ufffd)"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8", R"(\u2028)", "\xE2\x80\xA8", "\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& ch : notable) {
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(ch.escaped + " at " + std::to_string(at));
      const std::string before(at, 'a'), after(19 - at, 'b');

      std::string out;
      AppendString(out, before + ch.raw + after);
      EXPECT_EQ(out, '"' + before + ch.escaped + after + '"');

      std::string value;
      const Field fields[] = {{"v", FieldKind::string, &value}};
      const std::string doc = R"({"v":")" + before + ch.inJson + after + R"("})";
      ASSERT_TRUE(DecodeObject(doc, fields).has_value());
      EXPECT_EQ(value, before + ch.decoded + after);

      out.clear();
      ASSERT_TRUE(AppendCompact(out, doc).has_value());
      EXPECT_EQ(out, R"({"v":")" + before + ch.compact + after + R"("})");
    }
  }
}

// Random edits of valid documents, checked against Boost.JSON as the reference grammar: the
// compactor accepts exactly what it accepts and keeps the value; the decoder accepts nothing it
// refuses. The alphabet has no 'd', so no surrogate escape arises (Boost refuses lone ones).
TEST(Scanner, AgreesWithReferenceOnMutatedInput) {
  const std::vector<std::string> seeds = {
      R"({"type":"message","channel":"c","payload":{"a":[1,-2.5e+3,true,false,null,"x\n\u00e9"]}})",
      R"( [ {} , [ ] , "s p" , 0 , 1E2 , {"k" : {"l":[null]}} ] )",
      R"({"type":"subscribe","channel":"network:abc","extra":"<&>"})",
      "\"\xE2\x80\xA8\xC3\xA9\xFF\"",
      "null",
  };
  const std::string alphabet = "{}[]:,\"\\/ \t\n\r0123456789.eE+-tfnrulasxbu\x01\xFF\xE2\x80\xA8";
  boost::json::parse_options opts;
  opts.max_depth = maxDepth;
  opts.allow_invalid_utf8 = true;
  const auto reference = [&](std::string_view s) {
    boost::json::error_code ec;
    auto v = boost::json::parse(s, ec, {}, opts);
    return ec ? std::optional<boost::json::value>() : std::optional(std::move(v));
  };

  std::mt19937 rng(12345);
  int valid = 0, invalid = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string doc = seeds[rng() % seeds.size()];
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      const size_t at = rng() % (doc.size() + 1);
      const char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          doc.insert(doc.begin() + at, ch);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          if (at < doc.size()) doc[at] = ch;
      }
    }
    SCOPED_TRACE(doc);
    const auto want = reference(doc);
    std::string compact;
    const bool ok = AppendCompact(compact, doc).has_value();
    ASSERT_EQ(ok, want.has_value());
    if (ok) {
      ++valid;
      const auto again = reference(compact);
      ASSERT_TRUE(again.has_value()) << compact;
      EXPECT_EQ(*again, sanitized(*want)) << compact;
    } else {
      ++invalid;
      EXPECT_TRUE(compact.empty());
    }

    std::string type, payload;
    const Field fields[] = {{"type", FieldKind::string, &type},
                            {"payload", FieldKind::compact, &payload}};
    if (DecodeObject(doc, fields).has_value()) {
      ASSERT_TRUE(want.has_value());
      if (!payload.empty()) {
        // Already what compaction makes of it: its users append it as it is.
        std::string out;
        EXPECT_TRUE(AppendCompact(out, payload).has_value()) << payload;
        EXPECT_EQ(out, payload);
      }
    }
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(valid, 3000);
  EXPECT_GT(invalid, 3000);
}

}  // namespace
}  // namespace pusher::json
