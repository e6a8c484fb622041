/*
 * Compares duration_text with expected strings around each change of unit, for negative values and
 * at both ends of the 64-bit range.
 */
#include "lib/base/duration.hpp"

#include <gtest/gtest.h>

namespace corvale::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Neighbours such as 999 and 1000 ns, or 999999999 ns and 1 s, pin the point where the unit
// changes. The micro sign is spelled as its UTF-8 bytes, and the escape ends before the s because
// that is no hex digit. INT64_MIN has a magnitude one above INT64_MAX, hence the final 8 against
// 7.
TEST(DurationText, PicksTheUnitAndDropsTrailingZeros) {
  const struct {
    nanoseconds in;
    std::string out;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(12345), "12.345\xc2\xb5s"},
      {nanoseconds(999999), "999.999\xc2\xb5s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {nanoseconds(1200000), "1.2ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {milliseconds(2500), "2.5s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(65), "1m5s"},
      {milliseconds(65500), "1m5.5s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + seconds(4), "2h3m4s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(-1500), "-1.5\xc2\xb5s"},
      {-seconds(65), "-1m5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace corvale::base
