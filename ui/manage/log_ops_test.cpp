/*
 * Checks the parsing of log moments and their text form for inputs, with no store or app behind
 * them. One table holds texts that name a moment, each with the half-open range it must give and
 * what an input shows for its first and last minute or second. A second table holds texts that
 * must give no moment at all.
 */
#include "ui/manage/log_ops.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvale::ui::manage {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;
using std::chrono::year;

// A day's end is the next midnight, so its last minute is 23:59; a moment with seconds shows the
// same text either way. The rows for years 0000 and 9999 check both ends of the four-digit years,
// the latter ending in year 10000.
TEST(LogMoment, NamesADayAMinuteOrASecondInUtc) {
  const std::chrono::sys_seconds jan3 = sys_days(year(2027) / 1 / 3);
  const struct {
    std::string text;
    std::chrono::sys_seconds start, end;
    std::string since, until;  // as the inputs show it
  } cases[] = {
      {"2027-01-03", jan3, jan3 + 24h, "2027-01-03T00:00", "2027-01-03T23:59"},
      {"2027-01-03Z", jan3, jan3 + 24h, "2027-01-03T00:00", "2027-01-03T23:59"},
      {"2027-01-03T10:00", jan3 + 10h, jan3 + 10h + 1min, "2027-01-03T10:00", "2027-01-03T10:00"},
      {"2027-01-03T23:59:59Z", jan3 + 24h - 1s, jan3 + 24h, "2027-01-03T23:59:59",
       "2027-01-03T23:59:59"},
      {"2024-02-29", sys_days(year(2024) / 2 / 29), sys_days(year(2024) / 3 / 1),
       "2024-02-29T00:00", "2024-02-29T23:59"},
      {"0000-01-01", sys_days(year(0) / 1 / 1), sys_days(year(0) / 1 / 2), "0000-01-01T00:00",
       "0000-01-01T23:59"},
      {"9999-12-31T23:59", sys_days(year(9999) / 12 / 31) + 23h + 59min,
       sys_days(year(10000) / 1 / 1), "9999-12-31T23:59", "9999-12-31T23:59"},
  };
  for (const auto& c : cases) {
    const auto m = ParseLogMoment(c.text);
    // Leaves the test here when nothing was parsed, since the lines below dereference the result.
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->start, c.start) << c.text;
    EXPECT_EQ(m->end, c.end) << c.text;
    EXPECT_EQ(LogMomentInput(*m, false), c.since) << c.text;
    EXPECT_EQ(LogMomentInput(*m, true), c.until) << c.text;
  }
}

// Some of these have an accepted length and fail later: "2027-02-29" is no real day,
// "2027-01-03T1a:00" stops the number short. "2027-01-03T10:00ZZ" loses a single Z and is left
// with 17 characters.
TEST(LogMoment, RefusesEveryOtherForm) {
  for (const char* text : {"",
                           "Z",
                           "2027",
                           "2027-01",
                           "2027-1-03",
                           "2027-01-3",
                           "27-01-03",
                           "2027/01/03",
                           "2027-02-29",
                           "2027-13-01",
                           "2027-00-10",
                           "2027-01-32",
                           "2027-01-03T",
                           "2027-01-03T10",
                           "2027-01-03 10:00",
                           "2027-01-03t10:00",
                           "2027-01-03T24:00",
                           "2027-01-03T10:60",
                           "2027-01-03T10:00:60",
                           "2027-01-03T10:00:00.5",
                           "2027-01-03T10:00:00+00:00",
                           "2027-01-03T10:00ZZ",
                           "+027-01-03",
                           "2027-01-03T-1:00",
                           "2027-01-03T1a:00",
                           " 2027-01-03"}) {
    EXPECT_FALSE(ParseLogMoment(text)) << text;
  }
}

}  // namespace
}  // namespace corvale::ui::manage
