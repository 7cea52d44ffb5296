#include "internal/utils/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// The table is the one source of each setting's default and range: a default outside its own
// range, a choice default that is not a choice, or a field left unexpanded is a slip in it.
TEST(Settings, TableDefaultsLieWithinTheirRanges) {
  for (const auto& s : utils::ServiceSettings()) {
    SCOPED_TRACE(std::string(s.name));
    if (s.max > 0) {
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

// Whole-number settings: unset gives the default, both ends of the range are taken, one past
// the end is refused with the range named.
TEST(SettingsDeathTest, WholeNumbersWithinTheirRange) {
  for (const auto& s : utils::ServiceSettings()) {
    if (s.max == 0) continue;
    SCOPED_TRACE(std::string(s.name));
    std::string name(s.name);
    unsetenv(name.c_str());
    EXPECT_EQ(utils::IntSetting(s.name), std::stoll(std::string(s.defaultValue)));
    for (int64_t n : {s.min, s.max}) {
      setenv(name.c_str(), std::to_string(n).c_str(), 1);
      EXPECT_EQ(utils::IntSetting(s.name), n);
    }
    std::string past = std::to_string(s.max + 1);
    setenv(name.c_str(), past.c_str(), 1);
    EXPECT_EXIT(utils::IntSetting(s.name), testing::ExitedWithCode(2),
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
