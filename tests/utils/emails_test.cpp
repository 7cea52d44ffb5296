/*
 * Tests the e-mail normalizer together with its lower-casing and trimming helpers, and the
 * generator of random digit strings. The normalizer is checked twice: against a table of exact
 * results and error texts, and with random inputs for which only stability is required, meaning
 * that an accepted address normalizes to itself. The helpers get a few Unicode cases of their own,
 * and the generator is judged by length, alphabet and a rough count of each digit.
 */
#include "internal/utils/emails.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "internal/utils/random_generator.h"

namespace {

// One row of the table. The flag ok decides how want is read, so a row with the wrong flag fails
// at the first assertion.
struct Case {
  std::string in;
  std::string want;  // the normalized address, or the error text
  bool ok;
};

TEST(NormalizeEmail, Table) {
  const Case cases[] = {
      // case and blanks
      {"John.Doe@Example.COM", "john.doe@example.com", true},
      {"  Alice@Example.com \t\r\n", "alice@example.com", true},
      {"\u00a0\u2003bob@example.com\u3000\u0085", "bob@example.com", true},
      {"\xc3\x89LODIE@EXEMPLE.FR", "\xc3\xa9lodie@exemple.fr", true},  // É
      {"\u0391\u0398\u0397\u039d\u0391@x.gr", "\u03b1\u03b8\u03b7\u03bd\u03b1@x.gr", true},
      {"\u0418\u0412\u0410\u041d@\u041f\u0420\u0418\u041c\u0415\u0420.\u0420\u0424",
       "\u0438\u0432\u0430\u043d@\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", true},
      {"\uff21\uff22@example.com", "\uff41\uff42@example.com", true},  // full-width
      {"\u0130\u212a@x.com", "ik@x.com", true},  // dotted capital I, Kelvin sign
      // display names and comments
      {"John Doe <John@Example.com>", "john@example.com", true},
      {"\"Doe, John\" <john@example.com>", "john@example.com", true},
      {"Dr. J. Doe <jd@example.com>", "jd@example.com", true},
      {"<john@example.com>", "john@example.com", true},
      {"  < john@example.com >  ", "john@example.com", true},
      {"john@example.com (work address)", "john@example.com", true},
      {"(me) john(x)@(y)example.com", "john@example.com", true},
      {"a@[127.0.0.1]", "a@[127.0.0.1]", true},
      // quoted local parts: quotes stay only where they carry meaning
      {"\"john\"@example.com", "john@example.com", true},
      {"\"John Doe\"@example.com", "\"john doe\"@example.com", true},
      {"\"a\\\"b\"@example.com", "\"a\\\"b\"@example.com", true},
      {"\"a@b\"@example.com", "\"a@b\"@example.com", true},
      {"\"\"@example.com", "\"\"@example.com", true},
      // not exactly one valid address
      {"", "email empty", false},
      {"   ", "mail: no address", false},
      {"(just a comment)", "mail: no address", false},
      {"a@b.com, c@d.com", "mail: expected a single address", false},
      {"John <a@b.com>, c@d.com", "mail: expected a single address", false},
      {"a@b.com c@d.com", "mail: unexpected \"c\" after address", false},
      {"john.example.com", "mail: missing @ in address", false},
      {"John Doe", "mail: missing @ in address", false},
      {"a b@c.com", "mail: unexpected \"b\" in address", false},
      {"a@b@c.com", "mail: unexpected \"@\" after address", false},
      {"@b.com", "mail: missing local part", false},
      {"a@", "mail: missing domain", false},
      {"a@ (c)", "mail: missing domain", false},
      {".a@b.com", "mail: misplaced dot in local part", false},
      {"a..b@c.com", "mail: misplaced dot in local part", false},
      {"a.@c.com", "mail: misplaced dot in local part", false},
      {"a@b..com", "mail: misplaced dot in domain", false},
      {"a@b.com.", "mail: misplaced dot in domain", false},
      {",a@c.com", "mail: invalid character \",\" in local part", false},
      {"a,b@c.com", "mail: unexpected \",\" in address", false},
      {"John <a@b.com", "mail: unclosed angle-addr", false},
      {"John <>", "mail: empty angle-addr", false},
      {"John @ <a@b.com>", "mail: invalid character \"@\" in display name", false},
      {"a@b.com>", "mail: unexpected \">\" after address", false},
      {"\"abc@x.com", "mail: unclosed quoted string", false},
      {"a@b.com (oops", "mail: unclosed comment", false},
      {"a@[1.2.3.4", "mail: unclosed domain literal", false},
      {"a\xff@b.com", "mail: invalid UTF-8", false},
      {"a\x01@b.com", "mail: unexpected \"\\x01\" in address", false},
      {"group: a@b.com;", "mail: unexpected \":\" in address", false},
  };
  for (const auto& c : cases) {
    // Names the input in each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto got = utils::NormalizeEmail(c.in);
    if (c.ok) {
      // ASSERT leaves the test at once, so a failed result is never dereferenced below; the rows
      // after it are then not run. A mere difference in text is an EXPECT and lets the table go
      // on.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      // Normalizing twice changes nothing: stored addresses compare equal to fresh ones.
      auto again = utils::NormalizeEmail(*got);
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Random texts built around an at sign from the characters the grammar cares about: nothing
// crashes, and every address that comes out normalizes to itself again.
TEST(NormalizeEmail, RandomInputsAreRefusedOrStable) {
  // Besides the grammar's own characters there are a two-byte letter, a byte that is never valid
  // in UTF-8, a no-break space, and a piece with a blank inside.
  const std::string pieces[] = {"a", "B",        "@",    ".",      "\"", "\\", "(",
                                ")", "<",        ">",    ",",      "[",  "]",  " ",
                                ":", "\xc3\x89", "\xff", "\u00a0", "\t", "x y"};
  std::mt19937 gen(12345);  // fixed seed: a failure can be replayed
  // pick covers all 20 pieces, and few gives each run of junk 0 to 2 of them. Short runs keep a
  // fair share of the inputs valid.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), few(0, 2);
  auto junk = [&](size_t n) {
    std::string out;
    for (; n > 0; --n) out += pieces[pick(gen)];
    return out;
  };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // The fixed "ab", "@" and "cd" give each input the skeleton of an address, with junk at the
    // four places around them. Drawing "B" first and nothing after it gives "Bab@cd".
    std::string in =
        junk(few(gen)) + "ab" + junk(few(gen)) + "@" + junk(few(gen)) + "cd" + junk(few(gen));
    auto got = utils::NormalizeEmail(in);
    // A refusal is a fine outcome here, whatever its text; the table covers the messages.
    if (!got) continue;
    ++accepted;
    auto again = utils::NormalizeEmail(*got);
    ASSERT_TRUE(again) << "input " << in << " gave " << *got << ": " << again.error().Text();
    EXPECT_EQ(*again, *got) << "input " << in;
  }
  // Guards against a normalizer that refuses nearly everything, which would pass the loop
  // unchecked. All four runs are empty in about 1 of 81 inputs, some 247 of the 20000, so the bare
  // "ab@cd" alone cannot reach 500.
  EXPECT_GT(accepted, 500) << "the inputs should reach the success paths too";
}

TEST(ToLower, ScriptsAndOddMappings) {
  EXPECT_EQ(utils::ToLower("ABC xyz 09"), "abc xyz 09");
  // The letters come from several scripts, one of them beyond U+FFFF, and include a titlecase
  // letter (U+01C5) and one that is lower case already (U+0101). Some results change length in
  // UTF-8: U+1E9E takes three bytes and its lower form U+00DF two, so lowering in place would not
  // do.
  EXPECT_EQ(utils::ToLower("\u0100\u0101\u0178\u01c5\u0531\u10a0\u1e9e\u24b6\U00010400"),
            "\u0101\u0101\u00ff\u01c6\u0561\u2d00\u00df\u24d0\U00010428");
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the end of the text cuts
  // off.
  EXPECT_EQ(utils::ToLower("a\xff\xc3"), "a\xff\xc3");  // invalid UTF-8 kept byte for byte
  EXPECT_EQ(utils::ToLowerRune(0x00DF), 0x00DF);        // ß has no single lower form to move to
}

TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  // The no-break space and the line separator U+2028 go along with the ASCII blanks, while the
  // blank between x and y stays.
  EXPECT_EQ(utils::TrimSpace(" \t\u00a0x y\u2028\n"), "x y");
  EXPECT_EQ(utils::TrimSpace("\u3000"), "");
  EXPECT_EQ(utils::TrimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space
}

TEST(RandomStringNumbers, DigitsOfTheAskedLengthSpreadOverAllTen) {
  // Length 0 must succeed as well rather than count as an error.
  for (size_t n : {0, 1, 4, 333}) {
    auto s = utils::RandomStringNumbers(n);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), n);
    EXPECT_EQ(s->find_first_not_of("0123456789"), std::string::npos) << *s;
  }
  // With 20000 digits each value is expected 2000 times, with a standard deviation of about 42.
  // The limits of 1500 and 2500 lie nearly 12 deviations away, so chance does not fail the test.
  // They catch a missing or badly favoured digit, but not a slight bias: a random byte modulo 10
  // would give 0 about 2031 times.
  auto many = utils::RandomStringNumbers(20000).value();
  std::array<int, 10> seen{};
  for (char c : many) ++seen[c - '0'];
  for (int count : seen) {
    EXPECT_GT(count, 1500);
    EXPECT_LT(count, 2500);
  }
  // Two independent strings of 32 digits agree with a chance of 1 in 10^32, so equality would mean
  // that the generator repeats itself from call to call.
  EXPECT_NE(utils::RandomStringNumbers(32).value(), utils::RandomStringNumbers(32).value());
}

}  // namespace
