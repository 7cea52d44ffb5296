#include "internal/utils/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// The table is the one source of each setting's default and range: a default outside its own
// range, a choice default that is not a choice, or a field left unexpanded is a slip in it.
TEST(Settings, TableDefaultsLieWithinTheirRanges) {
  for (const auto& s : utils::ServiceSettings()) {
    SCOPED_TRACE(std::string(s.name));
    if (s.max > 0 && !s.defaultValue.starts_with("(")) {
      int64_t def = std::stoll(std::string(s.defaultValue));
      EXPECT_GE(def, s.min);
      EXPECT_LE(def, s.max);
    }
    if (!s.choices.empty()) {
      EXPECT_NE(std::find(s.choices.begin(), s.choices.end(), s.defaultValue), s.choices.end());
    }
  }
  EXPECT_EQ(utils::SettingsTable().find('{'), std::string::npos) << utils::SettingsTable();
}

// The terminal form: one entry per setting in the table's order, starting at the left margin
// with its name and default, its meaning wrapped within the width under a column of its own,
// and none of the Markdown's pipes or backticks.
TEST(Settings, PlainTextAlignsAndWrapsWithinTheWidth) {
  for (unsigned width : {80u, 120u}) {
    SCOPED_TRACE(width);
    const std::string text = utils::SettingsText(width);
    EXPECT_EQ(text.find('|'), std::string::npos);
    EXPECT_EQ(text.find('`'), std::string::npos);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
    size_t next = 0;
    std::set<std::string> longDefaults;
    for (const auto& line : lines) {
      if (line.front() != ' ') {
        ASSERT_LT(next, utils::ServiceSettings().size()) << line;
        const auto& s = utils::ServiceSettings()[next++];
        EXPECT_TRUE(line.starts_with(std::string(s.name) + " ")) << line;
        const std::string def = s.defaultValue.empty() ? "(required)" : std::string(s.defaultValue);
        // A long default has its line to itself.
        if (def.size() > 12) {
          EXPECT_TRUE(line.ends_with(" " + def)) << line;
          longDefaults.insert(line);
        } else {
          EXPECT_NE(line.find(" " + def + " "), std::string::npos) << line;
        }
      }
    }
    // Every meaning, and every continuation of one, starts in the same column: where the first
    // continuation line starts.
    size_t column = 0;
    for (const auto& line : lines) {
      if (line.front() == ' ') {
        column = line.find_first_not_of(' ');
        break;
      }
    }
    ASSERT_GT(column, 0u) << "no meaning wraps at " << width;
    for (const auto& line : lines) {
      if (longDefaults.contains(line)) continue;
      ASSERT_GT(line.size(), column) << line;
      EXPECT_EQ(line[column - 1], ' ') << line;
      EXPECT_NE(line[column], ' ') << line;
      // Only a word longer than the column may stand past the width, alone on its line.
      if (line.size() > width) {
        EXPECT_EQ(line.find(' ', column), std::string::npos) << line;
      }
      if (line.front() == ' ') {
        EXPECT_EQ(line.find_first_not_of(' '), column) << line;
      }
    }
    EXPECT_EQ(next, utils::ServiceSettings().size());
  }
}

// Whole-number settings: unset gives the default, both ends of the range are taken, one past
// the end is refused with the range named.
TEST(SettingsDeathTest, WholeNumbersWithinTheirRange) {
  for (const auto& s : utils::ServiceSettings()) {
    if (s.max == 0) continue;
    SCOPED_TRACE(std::string(s.name));
    std::string name(s.name);
    // A default worked out at start comes from the caller.
    const bool computed = s.defaultValue.starts_with("(");
    auto read = [&] { return computed ? utils::IntSetting(s.name, 7) : utils::IntSetting(s.name); };
    unsetenv(name.c_str());
    EXPECT_EQ(read(), computed ? 7 : std::stoll(std::string(s.defaultValue)));
    for (int64_t n : {s.min, s.max}) {
      setenv(name.c_str(), std::to_string(n).c_str(), 1);
      EXPECT_EQ(read(), n);
    }
    std::string past = std::to_string(s.max + 1);
    setenv(name.c_str(), past.c_str(), 1);
    EXPECT_EXIT(read(), testing::ExitedWithCode(2),
                "^Invalid environment variable " + name + ": \"" + past +
                    "\" is not a whole number from " + std::to_string(s.min) + " to " +
                    std::to_string(s.max) + "\n$");
    unsetenv(name.c_str());
  }
}

// Choices are taken in any letter case and given back in lower case.
TEST(Settings, ChoicesInAnyCase) {
  for (const auto& s : utils::ServiceSettings()) {
    std::string name(s.name);
    for (auto choice : s.choices) {
      std::string upper(choice);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      setenv(name.c_str(), upper.c_str(), 1);
      EXPECT_EQ(utils::ChoiceSetting(s.name), std::string(choice)) << name;
    }
    unsetenv(name.c_str());
  }
}

}  // namespace
