/*
 * Checks the two forms of an error log line, text and terminal, and the lookup of an environment
 * variable that ends the process when it has no value. The cases change TZ and a test variable in
 * the process's own environment, which later tests would see, so ZoneScope puts TZ back and the
 * lookup test removes its variable.
 */
#include "internal/utils/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono_literals;

// Sets the local zone for one scope; POSIX zone strings need no tz database.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // Copied at once, because a later setenv may invalidate what getenv points to. An unset TZ
    // leaves saved without a value, which the destructor tells apart from TZ set to an empty
    // string.
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so without this call an earlier zone could stay in
    // use.
    tzset();
  }
  ~ZoneScope() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved;
};

TEST(FormatTextLogLine, TimeZonesAndQuoting) {
  // 2026-12-20T04:24:18Z
  const auto t = std::chrono::system_clock::from_time_t(1797740658) + 900ms;
  struct Case {
    const char* tz;
    std::string msg;
    std::string want;
  };
  // POSIX offsets count westwards: IST-5:30 lies east, so 04:24:18Z reads 09:54:18+05:30, and EST5
  // falls on the day before. The 900 ms are dropped, not rounded up.
  std::vector<Case> cases = {
      {"UTC0", "Missing required environment variable PORT",
       "time=\"2026-12-20T04:24:18Z\" level=error msg=\"Missing required environment variable "
       "PORT\"\n"},
      {"IST-5:30", "x", "time=\"2026-12-20T09:54:18+05:30\" level=error msg=x\n"},
      {"EST5", "x", "time=\"2026-12-19T23:24:18-05:00\" level=error msg=x\n"},
      {"UTC0", "aZ09-._/@^+", "time=\"2026-12-20T04:24:18Z\" level=error msg=aZ09-._/@^+\n"},
      {"UTC0", "a=b", "time=\"2026-12-20T04:24:18Z\" level=error msg=\"a=b\"\n"},
      {"UTC0", "say \"hi\"\t\\",
       "time=\"2026-12-20T04:24:18Z\" level=error msg=\"say \\\"hi\\\"\\t\\\\\"\n"},
      {"UTC0", "caf\xc3\xa9", "time=\"2026-12-20T04:24:18Z\" level=error msg=\"caf\xc3\xa9\"\n"},
  };
  for (auto& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(utils::FormatTextLogLine(t, c.msg), c.want) << c.tz << " " << c.msg;
  }
}

TEST(FormatTerminalLogLine, ColouredPaddedForm) {
  EXPECT_EQ(utils::FormatTerminalLogLine(7s, "Missing required environment variable PORT"),
            "\x1b[31mERRO\x1b[0m[0007] Missing required environment variable PORT   \n");
  // Padding to 44 counts characters, not bytes: this message has 4 characters in 5 bytes and gets
  // 40 spaces, then the closing one. The 42 characters above get 2.
  EXPECT_EQ(utils::FormatTerminalLogLine(12345s, "caf\xc3\xa9"),
            "\x1b[31mERRO\x1b[0m[12345] caf\xc3\xa9" + std::string(40, ' ') + " \n");
}

TEST(MustGetEnv, ValueOrFatal) {
  setenv("PUSHER_TEST_SETTING", "8080", 1);
  EXPECT_EQ(utils::MustGetEnv("PUSHER_TEST_SETTING"), "8080");

  // EXPECT_EXIT runs the call in a child process, so the loop goes on after each fatal exit.
  for (bool empty : {false, true}) {
    if (empty) {
      setenv("PUSHER_TEST_SETTING", "", 1);
    } else {
      unsetenv("PUSHER_TEST_SETTING");
    }
    // The second logger's line (standard error is a pipe here, so the text form), then the
    // fatal error's text, which leaves the name out; status 2.
    EXPECT_EXIT(
        utils::MustGetEnv("PUSHER_TEST_SETTING"), testing::ExitedWithCode(2),
        "^time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\" "
        "level=error msg=\"Missing required environment variable PUSHER_TEST_SETTING\"\n"
        "Missing required environment variable\n$");
  }
  unsetenv("PUSHER_TEST_SETTING");
}

}  // namespace
