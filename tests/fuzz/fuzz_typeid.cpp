// Parsing typed identifiers of both kinds against the text-form rules written out again here
// (alphabet, prefix and suffix checks in their order, with their messages), plus the base32
// codec and the JSON form on the same input.
#include <algorithm>
#include <optional>
#include <string>

#include "internal/typeid/typeid.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

// A character's position is its base32 value, 0 to 31, which checkBase32 relies on. The letters i,
// l, o and u are left out, as are all capitals.
constexpr std::string_view alphabet = "0123456789abcdefghjkmnpqrstvwxyz";

bool inAlphabet(char c) { return alphabet.find(c) != std::string_view::npos; }

// The error Parse must give for `text` under `kind`, or nothing when it must succeed.
std::optional<std::string> referenceError(std::string_view text, std::string_view kind) {
  // The last underscore separates, so a prefix may contain underscores itself: "a_b_xyz" splits
  // into "a_b" and "xyz". Without any underscore the prefix stays empty and the whole text is the
  // suffix.
  const size_t sep = text.rfind('_');
  std::string prefix, suffix(text);
  if (sep != std::string_view::npos) {
    if (sep == 0) return "prefix cannot be empty when there's a separator";
    prefix = text.substr(0, sep);
    suffix = text.substr(sep + 1);
  }
  // Reached both by empty input and by text that ends in its separator, such as "ab_".
  if (suffix.empty()) return "suffix can't be the empty string";
  // Text can break several rules at once and the message is compared word for word, so the order
  // of these checks matters. A prefix of 64 capitals is reported for its length, not for its
  // characters.
  if (prefix.size() > 63) {
    return "invalid prefix: " + prefix + ". Prefix length is " + std::to_string(prefix.size()) +
           ", expected <= 63";
  }
  if (!prefix.empty() && prefix.front() == '_') {
    return "invalid prefix: " + prefix + ". Prefix should not start with an underscore";
  }
  // A doubled separator lands here: "a__x" splits at the second underscore and leaves the prefix
  // "a_".
  if (!prefix.empty() && prefix.back() == '_') {
    return "invalid prefix: " + prefix + ". Prefix should not end with an underscore";
  }
  if (!std::all_of(prefix.begin(), prefix.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) {
    return "invalid prefix: '" + prefix + "'. Prefix should only contain characters in [a-z_]";
  }
  // An empty prefix skips the underscore checks and passes the character check, so a bare suffix
  // is refused here unless the kind's own prefix is empty.
  if (prefix != kind) {
    return "invalid prefix: '" + prefix + "'. Subtype requires prefix to match '" +
           std::string(kind) + "'";
  }
  if (suffix.size() != 26) {
    return "invalid suffix: " + suffix + ". Suffix length is " + std::to_string(suffix.size()) +
           ", expected 26";
  }
  // 26 characters carry 130 bits but a UUID has 128, so the first may use only its low three bits,
  // up to 7. The cast keeps bytes from 0x80 up from comparing as negative. Characters below '0'
  // pass here and fail the alphabet check.
  if (static_cast<unsigned char>(suffix[0]) > '7') {
    return "invalid suffix: '" + suffix +
           "'. Suffix must start with a 0-7 digit to avoid overflows";
  }
  if (!std::all_of(suffix.begin(), suffix.end(), inAlphabet)) {
    return "invalid suffix: invalid base32 character";
  }
  return std::nullopt;
}

bool isCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing dash at the four fixed positions and a dash anywhere
    // else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// Runs the reference rules and ID::Parse on the same text. When both refuse, the messages must
// match; when both accept, the input itself serves as the expected value for each other form of
// the identifier.
template <class ID>
void checkKind(std::string_view text) {
  const auto want = referenceError(text, ID::Prefix());
  auto got = ID::Parse(text);
  Expect(got.has_value() == !want.has_value(), "Parse succeeds exactly on valid text", [&] {
    return Printable(text) + " under '" + std::string(ID::Prefix()) +
           "': " + (got ? "accepted" : got.error().Text());
  });
  if (!got) {
    Expect(got.error().Text() == *want, "Parse gives the first failing check's error", [&] {
      return Printable(got.error().Text()) + " instead of " + Printable(*want) + " for " +
             Printable(text);
    });
    // A failed decode leaves the value as it was.
    auto kept = ID::Parse(std::string(ID::Prefix()) + "_" + "01h455vb4pex5vsknk084sn02q");
    Expect(kept.has_value(), "a known valid text parses");
    ID before = *kept;
    // The text has just failed Parse, so UnmarshalText must fail too. The comparison with the copy
    // runs after that call, because && evaluates from left to right.
    Expect(!kept->UnmarshalText(text).has_value() && *kept == before,
           "failed UnmarshalText keeps the value", [&] { return Printable(text); });
    return;
  }

  Expect(got->String() == text, "the text form of a parsed value is its input",
         [&] { return Printable(text) + " printed as " + Printable(got->String()); });
  // The subtraction can't wrap around: accepted text has passed the reference check for a suffix
  // of exactly 26 characters.
  const std::string suffix(text.substr(text.size() - 26));
  Expect(got->Suffix() == suffix, "suffix is the input's", [&] { return Printable(text); });
  Expect(got->IsZero() == (suffix == tid::zeroSuffix), "zero exactly for the all-zero suffix",
         [&] { return Printable(text); });
  Expect(tid::EncodeBase32(got->UUIDBytes()) == suffix, "UUID bytes encode to the suffix",
         [&] { return Printable(text); });
  Expect(isCanonicalUUID(got->UUIDString()), "UUID text is canonical",
         [&] { return got->UUIDString(); });
  Expect(got->Value() == text, "database value is the text form", [&] { return Printable(text); });

  ID scanned;
  Expect(scanned.Scan(tid::ColumnValue(std::string(text))).has_value() && scanned == *got,
         "a database read of the text gives the value", [&] { return Printable(text); });
  ID fromJSON;
  Expect(fromJSON.UnmarshalJSON(got->MarshalJSON()).has_value() && fromJSON == *got,
         "the JSON form reads back", [&] { return got->MarshalJSON(); });
}

// The suffix alphabet is lower case only, and the top two bits of 130 are dropped.
void checkBase32(std::string_view text) {
  auto id = tid::DecodeBase32(text);
  // Unlike Parse, the codec also accepts a first character above 7, so this condition has no such
  // limit.
  const bool valid = text.size() == 26 && std::all_of(text.begin(), text.end(), inAlphabet);
  Expect(id.has_value() == valid, "base32 decodes exactly 26 alphabet characters",
         [&] { return Printable(text); });
  if (!id) {
    // Length takes precedence: text of the wrong length that also has bad characters must give the
    // length error.
    const auto& want =
        text.size() != 26 ? tid::ErrInvalidBase32Length : tid::ErrInvalidBase32Character;
    Expect(id.error().Is(want), "base32 error names the cause", [&] { return Printable(text); });
    return;
  }
  std::string want(text);
  // Masking with 7 keeps the low three bits of the first character: 'z' has value 31 and comes
  // back as '7', while '8' comes back as '0'. The find can't miss, since a successful decode means
  // every character is in the alphabet.
  want[0] = alphabet[alphabet.find(want[0]) & 7];
  Expect(tid::EncodeBase32(*id) == want, "base32 re-encodes to the input, top bits dropped",
         [&] { return Printable(text) + " became " + tid::EncodeBase32(*id); });
}

}  // namespace

void TypeID(std::string_view data) {
  checkKind<tid::sessionToken>(data);
  checkKind<tid::networkID>(data);
  checkBase32(data);
  // Gives the codec the tail of longer input as well, so that the suffix of a prefixed identifier
  // gets past the length check.
  if (data.size() > 26) checkBase32(data.substr(data.size() - 26));

  // A value also reads from any JSON string; what it prints must read back.
  tid::sessionToken token;
  // No reference decides here whether the JSON should be accepted, and the output isn't compared
  // with the input; only the round trip of an accepted value is checked.
  if (token.UnmarshalJSON(data)) {
    tid::sessionToken back;
    Expect(back.UnmarshalJSON(token.MarshalJSON()).has_value() && back == token,
           "a value read from JSON writes and reads back", [&] { return Printable(data); });
  }
}

}  // namespace fuzz

PUSHER_FUZZ_ENTRY(fuzz::TypeID)
