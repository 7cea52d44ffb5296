// Typed identifiers (TypeIDs): a lower-case kind prefix, "_", and a 26-character suffix that
// holds a 128-bit UUID in lower-case Crockford base32. New values carry a version-7 UUID, so
// identifiers made later sort after earlier ones. Values are immutable and safe to share;
// Generate is safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/error.h"

namespace tid {

using UUID = std::array<uint8_t, 16>;

inline constexpr size_t suffixLength = 26;
inline constexpr std::string_view zeroSuffix = "00000000000000000000000000";

extern const core::Error ErrInvalidBase32Length;     // "invalid length"
extern const core::Error ErrInvalidBase32Character;  // "invalid base32 character"

// The 26-character suffix of a UUID.
std::string EncodeBase32(const UUID& id);
// The reverse of EncodeBase32; the top two bits of the first character are dropped.
core::Result<UUID> DecodeBase32(std::string_view suffix);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string FormatUUID(const UUID& id);

// Version-7 UUIDs with a 12-bit counter that separates identifiers of the same millisecond.
// One process-wide instance backs Generate; tests build their own with a fixed clock and
// random source.
class Generator {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch
  using Random = std::function<core::Status(std::span<uint8_t>)>;

  Generator(Clock clock, Random random);
  core::Result<UUID> NewV7();

  static Generator& Process();

 private:
  Clock clock;
  Random random;
  std::mutex mu;
  bool counterSeeded = false;  // guarded by mu
  uint16_t counter = 0;        // guarded by mu
  int64_t lastMillis = 0;      // guarded by mu
};

// The operating system's secure random source (getrandom).
core::Status OSRandom(std::span<uint8_t> out);
int64_t WallMillis();

// A column value as the database client delivers it. NULL is std::monostate.
using ColumnValue = std::variant<std::monostate, std::string, std::vector<std::byte>, int64_t,
                                 double, bool, std::chrono::system_clock::time_point>;

// The name of a column value's type, for "unsupported scan type %T".
std::string_view ColumnTypeName(const ColumnValue& v);

namespace detail {
// Splits and checks a text against `prefix`; gives the suffix.
core::Result<std::string> Parse(std::string_view text, std::string_view prefix);
// A JSON string holding `text`, and the text inside a JSON string.
std::string QuoteJSON(std::string_view text);
core::Result<std::string> UnquoteJSON(std::string_view json);
}  // namespace detail

// One kind of identifier; `Kind::prefix` is its prefix.
template <class Kind>
class TypeID {
 public:
  TypeID() = default;  // the zero value

  static constexpr std::string_view Prefix() { return Kind::prefix; }

  static core::Result<TypeID> Generate() {
    auto id = Generator::Process().NewV7();
    if (!id) return core::Fail(id.error());
    return TypeID(EncodeBase32(*id));
  }

  static core::Result<TypeID> Parse(std::string_view text) {
    auto suffix = detail::Parse(text, Kind::prefix);
    if (!suffix) return core::Fail(suffix.error());
    return TypeID(std::move(*suffix));
  }

  // The text form; the zero value prints with the all-zero suffix.
  std::string String() const {
    std::string out(Kind::prefix);
    if (!out.empty()) out.push_back('_');
    out.append(Suffix());
    return out;
  }

  std::string Suffix() const { return suffix.empty() ? std::string(zeroSuffix) : suffix; }
  bool IsZero() const { return suffix.empty() || suffix == zeroSuffix; }

  UUID UUIDBytes() const {
    auto id = DecodeBase32(Suffix());
    return id ? *id : UUID{};
  }
  std::string UUIDString() const { return FormatUUID(UUIDBytes()); }

  // Database value: the text form, also for the zero value.
  std::string Value() const { return String(); }

  // Database read: NULL and the empty text leave the value as it is.
  core::Status Scan(const ColumnValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return {};
    if (const auto* text = std::get_if<std::string>(&v)) {
      if (text->empty()) return {};
      return UnmarshalText(*text);
    }
    return core::Fail("unsupported scan type " + std::string(ColumnTypeName(v)));
  }

  std::string MarshalText() const { return String(); }

  // On failure the value is left as it was.
  core::Status UnmarshalText(std::string_view text) {
    auto parsed = Parse(text);
    if (!parsed) return core::Fail(parsed.error());
    *this = std::move(*parsed);
    return {};
  }

  // In JSON a value is a string holding its text form.
  std::string MarshalJSON() const { return detail::QuoteJSON(String()); }
  core::Status UnmarshalJSON(std::string_view json) {
    auto text = detail::UnquoteJSON(json);
    if (!text) return core::Fail(text.error());
    return UnmarshalText(*text);
  }

  bool operator==(const TypeID& other) const { return Suffix() == other.Suffix(); }

 private:
  explicit TypeID(std::string suffix)
      : suffix(suffix == zeroSuffix ? std::string() : std::move(suffix)) {}
  std::string suffix;
};

struct sessionTokenPrefix {
  static constexpr std::string_view prefix = "session";
};
struct networkIDPrefix {
  static constexpr std::string_view prefix = "net";
};

using sessionToken = TypeID<sessionTokenPrefix>;
using networkID = TypeID<networkIDPrefix>;

}  // namespace tid
