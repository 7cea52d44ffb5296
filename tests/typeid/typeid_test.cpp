/*
 * Pins down the text, binary and database forms of prefixed identifiers, and the generator behind
 * them. The early tests fix the base32 mapping that the parse, zero-value, scan and JSON tests
 * then build on through the session and net kinds. The generator tests replace clock and
 * randomness with FakeSource, so whole identifiers can be predicted and read back with counterOf
 * and millisOf. The last two use the real sources and check only ranges, fixed bits and
 * uniqueness.
 */
#include "internal/typeid/typeid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using tid::networkID;
using tid::sessionToken;

const std::string valid = "01h455vb4pex5vsknk084sn02q";  // 01890a5d-ac96-774b-bcce-b302099a8057
// 26 characters of 5 bits make 130, two more than a UUID has, so the first character carries only
// three bits and cannot exceed 7.
const std::string largest = "7zzzzzzzzzzzzzzzzzzzzzzzzz";
const std::string zeros(26, '0');

TEST(Base32, KnownValuesAndBitPositions) {
  tid::UUID all{};
  all.fill(0xFF);
  EXPECT_EQ(tid::EncodeBase32(all), largest);
  EXPECT_EQ(tid::EncodeBase32(tid::UUID{}), zeros);

  tid::UUID known = {0x01, 0x89, 0x0a, 0x5d, 0xac, 0x96, 0x77, 0x4b,
                     0xbc, 0xce, 0xb3, 0x02, 0x09, 0x9a, 0x80, 0x57};
  EXPECT_EQ(tid::EncodeBase32(known), valid);
  EXPECT_EQ(tid::FormatUUID(known), "01890a5d-ac96-774b-bcce-b302099a8057");

  // The first character holds the top three bits of byte 0, the last the low five of byte 15.
  tid::UUID top{};
  // 0xE0 is 1110 0000: only the top three bits are set, which gives the digit 7 and 25 zeros.
  top[0] = 0xE0;
  EXPECT_EQ(tid::EncodeBase32(top), "7" + std::string(25, '0'));
  tid::UUID low{};
  low[15] = 0x1F;
  EXPECT_EQ(tid::EncodeBase32(low), std::string(25, '0') + "z");
  tid::UUID second{};
  // 0x1F sets the other five bits of byte 0, value 31, which is 'z' in the second character.
  second[0] = 0x1F;
  EXPECT_EQ(tid::EncodeBase32(second), "0z" + std::string(24, '0'));
}

TEST(Base32, DecodeReversesEncode) {
  for (int i = 0; i < 200; ++i) {
    tid::UUID id{};
    ASSERT_TRUE(tid::OSRandom(id));
    auto back = tid::DecodeBase32(tid::EncodeBase32(id));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, id);
  }
  EXPECT_TRUE(tid::DecodeBase32("0123").error().Is(tid::ErrInvalidBase32Length));
  EXPECT_TRUE(
      tid::DecodeBase32(std::string(25, '0') + "U").error().Is(tid::ErrInvalidBase32Character));
}

struct ParseCase {
  std::string text;
  std::string want;  // the text form on success, or the error text
  bool ok;
};

std::string prefixOf(size_t n) { return std::string(n, 'a'); }

// The text splits at its last underscore: 'my_session_' plus a suffix has the prefix 'my_session',
// and a trailing underscore leaves the suffix empty. Without an underscore everything is suffix.
// Messages are compared whole, so the table also fixes the order of checks: a 27-character suffix
// starting with 8 is refused for its length, not for the overflow.
TEST(SessionTokenParse, Table) {
  // 8 is binary 1000 and needs a fourth bit, which would make the value 129 bits long.
  const std::string bad8 = "8" + largest.substr(1);
  // The first suffix character is checked for overflow before the alphabet. '!' sorts below '7'
  // and so ends in the alphabet error, while byte 0xC3 is refused as above '7', which holds only
  // if bytes are compared as unsigned.
  const ParseCase cases[] = {
      {"session_" + valid, "session_" + valid, true},
      {"session_" + largest, "session_" + largest, true},
      {"session_" + zeros, "session_" + zeros, true},
      {"session_" + bad8,
       "invalid suffix: '" + bad8 + "'. Suffix must start with a 0-7 digit to avoid overflows",
       false},
      {"session_\xc3" + std::string(25, '0'),
       "invalid suffix: '\xc3" + std::string(25, '0') +
           "'. Suffix must start with a 0-7 digit to avoid overflows",
       false},
      {"session_01h455vb4pex5vsknk084sn02Q", "invalid suffix: invalid base32 character", false},
      {"session_01H455vb4pex5vsknk084sn02q", "invalid suffix: invalid base32 character", false},
      {"session_01i455vb4pex5vsknk084sn02q", "invalid suffix: invalid base32 character", false},
      {"session_01l455vb4pex5vsknk084sn02q", "invalid suffix: invalid base32 character", false},
      {"session_01o455vb4pex5vsknk084sn02q", "invalid suffix: invalid base32 character", false},
      {"session_01u455vb4pex5vsknk084sn02q", "invalid suffix: invalid base32 character", false},
      {"session_!1h455vb4pex5vsknk084sn02q", "invalid suffix: invalid base32 character", false},
      {valid, "invalid prefix: ''. Subtype requires prefix to match 'session'", false},
      {"net_" + valid, "invalid prefix: 'net'. Subtype requires prefix to match 'session'", false},
      {"my_session_" + valid,
       "invalid prefix: 'my_session'. Subtype requires prefix to match 'session'", false},
      {"_" + valid, "prefix cannot be empty when there's a separator", false},
      {"_", "prefix cannot be empty when there's a separator", false},
      {"_a_" + valid, "invalid prefix: _a. Prefix should not start with an underscore", false},
      {"session__" + valid, "invalid prefix: session_. Prefix should not end with an underscore",
       false},
      {"session_", "suffix can't be the empty string", false},
      {"", "suffix can't be the empty string", false},
      {"session_" + valid + "_", "suffix can't be the empty string", false},
      {"Session_" + valid,
       "invalid prefix: 'Session'. Prefix should only contain characters in [a-z_]", false},
      {"sess1on_" + valid,
       "invalid prefix: 'sess1on'. Prefix should only contain characters in [a-z_]", false},
      {"s\xc3\xa9ssion_" + valid,
       "invalid prefix: 's\xc3\xa9ssion'. Prefix should only contain characters in [a-z_]", false},
      {"s\xffssion_" + valid,
       "invalid prefix: 's\xffssion'. Prefix should only contain characters in [a-z_]", false},
      {prefixOf(64) + "_" + valid,
       "invalid prefix: " + prefixOf(64) + ". Prefix length is 64, expected <= 63", false},
      {prefixOf(63) + "_" + valid,
       "invalid prefix: '" + prefixOf(63) + "'. Subtype requires prefix to match 'session'", false},
      // The length check comes before the underscore checks.
      {"_" + prefixOf(63) + "_" + valid,
       "invalid prefix: _" + prefixOf(63) + ". Prefix length is 64, expected <= 63", false},
      // Prefix checks come before any suffix check.
      {"net_8", "invalid prefix: 'net'. Subtype requires prefix to match 'session'", false},
      {"session_" + valid.substr(0, 25),
       "invalid suffix: " + valid.substr(0, 25) + ". Suffix length is 25, expected 26", false},
      {"session_" + valid + "0", "invalid suffix: " + valid + "0. Suffix length is 27, expected 26",
       false},
      {"session_8" + valid, "invalid suffix: 8" + valid + ". Suffix length is 27, expected 26",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = sessionToken::Parse(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(SessionTokenParse, LargestSuffixDecodesToAllOnes) {
  auto id = sessionToken::Parse("session_" + largest);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->UUIDString(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_FALSE(id->IsZero());
}

// A default-constructed identifier is an ordinary value: it prints with its prefix and 26 zeros,
// and parsing that text gives an equal one.
TEST(ZeroValue, PrintsStoresAndReadsBack) {
  sessionToken zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "session_" + zeros);
  EXPECT_EQ(zero.Suffix(), zeros);
  EXPECT_EQ(zero.UUIDString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(zero.Value(), "session_" + zeros);
  EXPECT_EQ(zero.UUIDBytes(), tid::UUID{});

  auto parsed = sessionToken::Parse(zero.String());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);
  EXPECT_EQ(parsed->String(), zero.String());
  EXPECT_EQ(networkID().String(), "net_" + zeros);
}

TEST(DatabaseRead, NullAndEmptyKeepOtherTypesRefused) {
  auto start = sessionToken::Parse("session_" + valid).value();
  sessionToken v = start;

  // std::monostate stands for SQL NULL. Both it and empty text succeed without touching the value,
  // so success alone does not tell that anything was read.
  ASSERT_TRUE(v.Scan(std::monostate{}));
  EXPECT_EQ(v, start);
  ASSERT_TRUE(v.Scan(std::string()));
  EXPECT_EQ(v, start);

  auto bad = v.Scan(std::string("net_" + valid));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid prefix: 'net'. Subtype requires prefix to match 'session'");
  EXPECT_EQ(v, start);

  auto bytes = v.Scan(std::vector<std::byte>{std::byte{'s'}});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Text(), "unsupported scan type std::vector<std::byte>");
  auto number = v.Scan(int64_t{7});
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Text(), "unsupported scan type int64_t");
  EXPECT_EQ(v, start);

  // A stored all-zero identifier is a real value and does overwrite, unlike NULL or empty text.
  ASSERT_TRUE(v.Scan(std::string("session_" + zeros)));
  EXPECT_TRUE(v.IsZero());
}

TEST(TextAndJSON, RoundTripAndFailureKeepsValue) {
  auto start = networkID::Parse("net_" + valid).value();
  EXPECT_EQ(start.MarshalText(), "net_" + valid);
  EXPECT_EQ(start.MarshalJSON(), "\"net_" + valid + "\"");

  networkID v;
  ASSERT_TRUE(v.UnmarshalJSON(start.MarshalJSON()));
  EXPECT_EQ(v, start);
  // Three ways to fail: a suffix of 25 characters, a JSON number instead of a string, and a string
  // without its closing quote. Equality with start afterwards shows that none of them wrote to v.
  EXPECT_FALSE(v.UnmarshalText("net_" + largest.substr(1)));
  EXPECT_FALSE(v.UnmarshalJSON("42"));
  EXPECT_FALSE(v.UnmarshalJSON("\"net_"));
  EXPECT_EQ(v, start);
  ASSERT_TRUE(v.UnmarshalText("net_" + largest));
  EXPECT_EQ(v.Suffix(), largest);
}

// A clock and a random source that the test sets.
struct FakeSource {
  int64_t now = 0;
  std::vector<uint8_t> bytes;  // handed out in order
  size_t next = 0;
  bool fail = false;

  tid::Generator Make() {
    // Both lambdas hold `this`, so the source must outlive the generator and stay in place. In
    // return, a test can change now, bytes or fail between calls.
    return tid::Generator([this] { return now; },
                          [this](std::span<uint8_t> out) -> core::Status {
                            if (fail) return core::Fail("no entropy");
                            for (auto& b : out) b = next < bytes.size() ? bytes[next++] : 0xFF;
                            return {};
                          });
  }
};

// The low half of byte 6, below the version, and all of byte 7: 0x72 0x34 gives 0x234.
uint16_t counterOf(const tid::UUID& id) {
  return static_cast<uint16_t>(((id[6] & 0x0F) << 8) | id[7]);
}
// Bytes 0 to 5 hold the time, highest first: 1000 is 0x03E8, so byte 4 is 0x03 and byte 5 is 0xE8.
int64_t millisOf(const tid::UUID& id) {
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id[i];
  return ms;
}

TEST(Generator, LayoutOfTimeCounterVersionAndVariant) {
  FakeSource src;
  src.now = 0x0123456789AB;
  // The first two bytes seed the counter as 0x1234; its low 12 bits follow the version 7 and give
  // 0x72 0x34. The other eight fill bytes 8 to 15, where the variant bits turn 0x00 into 0x80.
  src.bytes = {0x12, 0x34, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  auto gen = src.Make();
  auto id = gen.NewV7();
  ASSERT_TRUE(id);
  const tid::UUID want = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x72, 0x34,
                          0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(*id, want);
}

TEST(Generator, CounterMovesOnlyForEqualOrEarlierMilliseconds) {
  FakeSource src;
  src.now = 1000;
  src.bytes = {0x0F, 0xFE};  // counter seed 0x0FFE; the rest of the bytes are 0xFF
  auto gen = src.Make();

  struct Step {
    int64_t now;
    uint16_t counter;  // the 12 bits written
  };
  const Step steps[] = {
      {1000, 0xFFE},  // first use: the seed as it is
      {1000, 0xFFF},  // same millisecond
      {999, 0x000},   // clock went back: counter moves on (0x1000 keeps 12 bits 0)
      {1005, 0x000},  // later: counter stays
      {1005, 0x001},
  };
  std::string previous;
  for (const auto& s : steps) {
    src.now = s.now;
    auto id = gen.NewV7();
    ASSERT_TRUE(id);
    // Same millisecond: the first ten characters (two pad bits and the 48 time bits) agree.
    std::string text = tid::EncodeBase32(*id);
    // Holds for the second and the last step, the two that repeat the millisecond before them.
    if (!previous.empty() && millisOf(*id) == millisOf(tid::DecodeBase32(previous).value())) {
      EXPECT_EQ(text.substr(0, 10), previous.substr(0, 10));
      EXPECT_NE(text, previous);
    }
    previous = text;
    EXPECT_EQ(millisOf(*id), s.now) << "the time written is the clock's reading";
    EXPECT_EQ(counterOf(*id), s.counter) << "at " << s.now;
    EXPECT_EQ((*id)[6] >> 4, 7);
    EXPECT_EQ((*id)[8] >> 6, 2);
  }
}

TEST(Generator, SixteenBitCounterWraps) {
  FakeSource src;
  src.now = 5;
  // The first identifier writes the low 12 bits of 0xFFFF; adding one wraps the counter to 0.
  // Within one millisecond the second identifier therefore sorts before the first.
  src.bytes = {0xFF, 0xFF};
  auto gen = src.Make();
  auto a = gen.NewV7();
  auto b = gen.NewV7();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(counterOf(*a), 0xFFF);
  EXPECT_EQ(counterOf(*b), 0x000);
}

TEST(Generator, RandomFailureMakesNothingAndSeedsLater) {
  FakeSource src;
  src.now = 5;
  src.fail = true;
  auto gen = src.Make();
  auto failed = gen.NewV7();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no entropy");

  src.fail = false;
  // The seed must come from this call: 0x002A is written as it is, which shows the failed call
  // left no counter behind to be advanced.
  src.bytes = {0x00, 0x2A};
  auto id = gen.NewV7();
  ASSERT_TRUE(id);
  EXPECT_EQ(counterOf(*id), 0x2A);
}

TEST(Generate, KindsAndTextForm) {
  // The two readings bracket the generation, so the time inside must lie between them, provided
  // the wall clock is not set back meanwhile.
  const int64_t before = tid::WallMillis();
  auto token = sessionToken::Generate();
  auto net = networkID::Generate();
  const int64_t after = tid::WallMillis();
  ASSERT_TRUE(token && net);

  std::string t = token->String();
  // 8 characters of prefix and separator plus 26 of suffix; net_ needs 4, giving 30. t[8] is thus
  // the first suffix character.
  EXPECT_EQ(t.size(), 34u);
  EXPECT_TRUE(t.starts_with("session_"));
  EXPECT_GE(t[8], '0');
  EXPECT_LE(t[8], '7');
  EXPECT_EQ(net->String().size(), 30u);
  EXPECT_TRUE(net->String().starts_with("net_"));

  auto id = token->UUIDBytes();
  EXPECT_GE(millisOf(id), before);
  EXPECT_LE(millisOf(id), after);
  EXPECT_EQ(id[6] >> 4, 7);
  EXPECT_EQ(id[8] >> 6, 2);
  // Index 14 follows 8 digits, a hyphen, 4 digits and another hyphen, so it is the version digit.
  EXPECT_EQ(token->UUIDString()[14], '7');
  auto back = sessionToken::Parse(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *token);
}

TEST(Generate, DistinctAcrossThreads) {
  constexpr int threads = 8, each = 2000;
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      for (int j = 0; j < each; ++j) made[i].push_back(sessionToken::Generate().value().String());
    });
  }
  for (auto& t : pool) t.join();
  std::set<std::string> all;
  for (auto& v : made) all.insert(v.begin(), v.end());
  // A set drops duplicates, so 16000 entries mean that no two of the 8 times 2000 tokens were
  // equal.
  EXPECT_EQ(all.size(), size_t{threads * each});
}

}  // namespace
