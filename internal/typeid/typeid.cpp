/*
 * Converts 128-bit UUIDs to and from their 26-character base32 text, makes version-7 UUIDs, and
 * checks typed texts made of a prefix, an underscore and a suffix. NewV7 combines a clock reading,
 * a counter kept under the generator's mutex and fresh random bytes. In the other direction
 * detail::Parse splits and checks a text, calling DecodeBase32 only to validate the suffix.
 * Failures come back as error results.
 */
#include "internal/typeid/typeid.h"

#include <errno.h>
#include <sys/random.h>

#include <boost/json.hpp>
#include <cstring>

namespace tid {

const core::Error ErrInvalidBase32Length("invalid length");
const core::Error ErrInvalidBase32Character("invalid base32 character");

namespace {

// A character's position is its five-bit value, and both directions read this string. Only lower
// case occurs, and i, l, o and u are absent, so DecodeBase32 refuses all of those.
constexpr std::string_view alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
// Cannot collide with a real value, since those end at 31.
constexpr uint8_t invalid = 0xFF;

constexpr std::array<uint8_t, 256> decodeTable = [] {
  std::array<uint8_t, 256> t{};
  t.fill(invalid);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  return t;
}();

constexpr size_t maxPrefixLength = 63;

}  // namespace

std::string EncodeBase32(const UUID& id) {
  // 130 bits: two zero bits in front of the 128, read five at a time from the top.
  std::string out;
  out.reserve(suffixLength);
  uint32_t acc = 0;
  // Starting at 2 counts the padding as already read: a first byte of 0xFF makes 10 bits, 00111
  // and 11111, written as "7z". At most 12 bits are pending, so whatever the shift pushes off the
  // top of acc has already been written.
  int bits = 2;
  for (uint8_t b : id) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 0x1F]);
    }
  }
  return out;
}

core::Result<UUID> DecodeBase32(std::string_view suffix) {
  if (suffix.size() != suffixLength) return core::Fail(ErrInvalidBase32Length);
  UUID out{};
  uint32_t acc = 0;
  int bits = -2;  // the two padding bits on top are not part of the UUID
  size_t n = 0;
  for (char c : suffix) {
    uint8_t v = decodeTable[static_cast<uint8_t>(c)];
    if (v == invalid) return core::Fail(ErrInvalidBase32Character);
    acc = (acc << 5) | v;
    bits += 5;
    // The first character brings bits to 3 and yields no byte; the second brings them to 8 and
    // yields the first. All 26 characters give exactly 16 bytes, so n stays within out.
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
    // Drops the bits already written and, after the first character, the padding: a leading "z"
    // keeps only 111, the same as "7".
    acc &= (1u << bits) - 1;
  }
  return out;
}

std::string FormatUUID(const UUID& id) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[id[i] >> 4]);
    out.push_back(hex[id[i] & 0xF]);
  }
  return out;
}

core::Status OSRandom(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may fill less than asked, or be interrupted by a signal, so it is repeated for the
  // rest.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

int64_t WallMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Generator::Generator(Clock clock, Random random)
    : clock(std::move(clock)), random(std::move(random)) {}

Generator& Generator::Process() {
  static Generator g(WallMillis, OSRandom);
  return g;
}

core::Result<UUID> Generator::NewV7() {
  int64_t now = clock();
  uint16_t seq;
  {
    std::lock_guard lock(mu);
    if (!counterSeeded) {
      std::array<uint8_t, 2> seed{};
      // On failure counterSeeded stays false, so the next call tries to seed again.
      if (auto st = random(seed); !st) return core::Fail(st.error());
      counter = static_cast<uint16_t>((seed[0] << 8) | seed[1]);
      counterSeeded = true;
    }
    // Only the counter moves for an equal or earlier millisecond; the time written is
    // always the clock's own reading.
    if (now <= lastMillis) ++counter;
    lastMillis = now;
    // Copied out under the lock. The clock and the random fill below run outside it, so both
    // functions must accept concurrent calls.
    seq = counter;
  }
  UUID id{};
  if (auto st = random(std::span<uint8_t>(id).subspan(8)); !st) return core::Fail(st.error());
  auto ms = static_cast<uint64_t>(now);
  // Most significant byte first, so that comparing bytes compares times.
  for (int i = 0; i < 6; ++i) id[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  // Version 7 in the high nibble, then the counter's low 12 bits: 0x0ABC gives 0x7A and 0xBC.
  id[6] = static_cast<uint8_t>(0x70 | ((seq >> 8) & 0x0F));
  id[7] = static_cast<uint8_t>(seq & 0xFF);
  // Sets the top two bits to the variant 10 and keeps six random ones: 0xFF becomes 0xBF.
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

// The names are picked by variant index, so they must stay in the order of ColumnValue's
// alternatives.
std::string_view ColumnTypeName(const ColumnValue& v) {
  static constexpr std::string_view names[] = {"null",
                                               "std::string",
                                               "std::vector<std::byte>",
                                               "int64_t",
                                               "double",
                                               "bool",
                                               "std::chrono::system_clock::time_point"};
  return names[v.index()];
}

namespace detail {

core::Result<std::string> Parse(std::string_view text, std::string_view want) {
  std::string_view prefix;
  std::string_view suffix = text;
  // Splits at the last underscore, so a prefix may itself contain some. Without a separator the
  // whole text is the suffix, which passes only where the wanted prefix is empty.
  if (size_t sep = text.rfind('_'); sep != std::string_view::npos) {
    if (sep == 0) return core::Fail("prefix cannot be empty when there's a separator");
    prefix = text.substr(0, sep);
    suffix = text.substr(sep + 1);
  }
  if (suffix.empty()) return core::Fail("suffix can't be the empty string");

  std::string p(prefix);
  if (prefix.size() > maxPrefixLength) {
    return core::Fail("invalid prefix: " + p + ". Prefix length is " +
                      std::to_string(prefix.size()) + ", expected <= 63");
  }
  if (prefix.starts_with('_')) {
    return core::Fail("invalid prefix: " + p + ". Prefix should not start with an underscore");
  }
  if (prefix.ends_with('_')) {
    return core::Fail("invalid prefix: " + p + ". Prefix should not end with an underscore");
  }
  for (char c : prefix) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) {
      return core::Fail("invalid prefix: '" + p +
                        "'. Prefix should only contain characters in [a-z_]");
    }
  }
  if (prefix != want) {
    return core::Fail("invalid prefix: '" + p + "'. Subtype requires prefix to match '" +
                      std::string(want) + "'");
  }

  std::string s(suffix);
  if (suffix.size() != suffixLength) {
    return core::Fail("invalid suffix: " + s + ". Suffix length is " +
                      std::to_string(suffix.size()) + ", expected 26");
  }
  // The first character may carry only three bits, because 26 characters hold 130. Characters
  // below '0' get past this test and are refused by DecodeBase32.
  if (static_cast<uint8_t>(suffix[0]) > '7') {
    return core::Fail("invalid suffix: '" + s +
                      "'. Suffix must start with a 0-7 digit to avoid overflows");
  }
  if (auto id = DecodeBase32(suffix); !id) return core::Fail(id.error(), "invalid suffix");
  return s;
}

std::string QuoteJSON(std::string_view text) {
  return boost::json::serialize(
      boost::json::value(boost::json::string_view(text.data(), text.size())));
}

core::Result<std::string> UnquoteJSON(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return core::Fail("invalid JSON: " + ec.message());
  if (!v.is_string()) return core::Fail("a typed identifier in JSON must be a string");
  return std::string(v.as_string());
}

}  // namespace detail
}  // namespace tid
