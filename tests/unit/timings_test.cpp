// The waits main builds the server and the stop sequence with: the product's values unless a
// test's environment shortens them, and only by a value that makes sense.
#include "app/timings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;

// An unset variable reads as an empty string, so timingsFromEnv cannot tell it from one set to
// nothing; both must leave the default.
tw::Timings fromEnv(const std::map<std::string, std::string>& vars) {
  return tw::timingsFromEnv([&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(Timings, WithoutTheTestVariablesTheHeaderDeadlineIsTenSecondsAndTheStopGraceOneAndAHalf) {
  // The two names in the last set lack TEST_ or _MS. Their value 5 would be accepted under the
  // right name, so the defaults show that near misses are ignored.
  for (const tw::Timings& t :
       {tw::Timings{}, fromEnv({}),
        fromEnv({{"TARNWICK_HEADER_TIMEOUT_MS", "5"}, {"TARNWICK_TEST_STOP_GRACE", "5"}})}) {
    EXPECT_EQ(t.headerTimeout, 10s);
    EXPECT_EQ(t.stopGrace, 1500ms);
  }
}

TEST(Timings, EachVariableSetsItsOwnWaitAndOnlyAWholeNumberOfMillisecondsInRangeCounts) {
  struct Case {
    std::string value;
    std::chrono::milliseconds expected;  // 0: the default stays
  };
  // The accepted range is 1 to 600000, tested at both ends and one step outside. Signs, spaces,
  // units, fractions and hex are refused as a whole, not read up to the first bad character, and
  // the twenty-digit value must not wrap into range.
  const Case cases[] = {
      {"1", 1ms},
      {"250", 250ms},
      {"600000", 600000ms},
      {"0", 0ms},
      {"600001", 0ms},
      {"-5", 0ms},
      {"+5", 0ms},
      {" 5", 0ms},
      {"5 ", 0ms},
      {"5ms", 0ms},
      {"1.5", 0ms},
      {"0x10", 0ms},
      {"", 0ms},
      {"99999999999999999999", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    // Only one variable is set at a time, so "250" must give a 250 ms header timeout and leave the
    // stop grace at 1500 ms, then the reverse.
    tw::Timings header = fromEnv({{"TARNWICK_TEST_HEADER_TIMEOUT_MS", c.value}});
    EXPECT_EQ(header.headerTimeout, c.expected == 0ms ? 10000ms : c.expected);
    EXPECT_EQ(header.stopGrace, 1500ms);
    tw::Timings grace = fromEnv({{"TARNWICK_TEST_STOP_GRACE_MS", c.value}});
    EXPECT_EQ(grace.stopGrace, c.expected == 0ms ? 1500ms : c.expected);
    EXPECT_EQ(grace.headerTimeout, 10s);
  }
}

}  // namespace
