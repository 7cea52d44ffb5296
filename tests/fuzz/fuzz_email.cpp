// E-mail normalization on arbitrary text: it either refuses with a reason, or gives one
// address that is already in normal form.
#include <string>

#include "internal/utils/emails.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

// At signs outside quoted strings and domain literals, where they separate local part and
// domain; inside those they are plain characters.
int countSeparators(std::string_view s) {
  int count = 0;
  bool quoted = false, literal = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (literal) {
      literal = c != ']';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      literal = true;
    } else if (c == '@') {
      ++count;
    }
  }
  return count;
}

}  // namespace

void Email(std::string_view data) {
  auto got = utils::NormalizeEmail(data);
  if (!got) {
    const std::string& why = got.error().Text();
    Expect(data.empty() == (why == "email empty"), "\"email empty\" exactly for empty input",
           [&] { return why + " for " + Printable(data); });
    Expect(data.empty() || why.starts_with("mail: "), "other refusals are the parser's",
           [&] { return why + " for " + Printable(data); });
    return;
  }
  const std::string& out = *got;
  Expect(!out.empty(), "a normalized address is not empty", [&] { return Printable(data); });
  Expect(countSeparators(out) == 1, "one @ outside quoted parts",
         [&] { return Printable(out) + " from " + Printable(data); });
  Expect(utils::TrimSpace(out) == out, "no white space at either end",
         [&] { return Printable(out) + " from " + Printable(data); });
  Expect(utils::ToLower(out) == out, "lower case",
         [&] { return Printable(out) + " from " + Printable(data); });

  auto again = utils::NormalizeEmail(out);
  Expect(again.has_value(), "a normalized address normalizes again",
         [&] { return Printable(out) + " from " + Printable(data) + ": " + again.error().Text(); });
  Expect(*again == out, "normalization is idempotent", [&] {
    return Printable(out) + " became " + Printable(*again) + " from " + Printable(data);
  });
}

}  // namespace fuzz

PUSHER_FUZZ_ENTRY(fuzz::Email)
