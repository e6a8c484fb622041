/*
 * Checks the text that to_text() gives for each kind of value, through one table of values and
 * expected strings.
 */
#include "lib/config/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lib/config/test_values.hpp"

namespace corvale::config {
namespace {

// Numbers are written in plain decimal notation at any magnitude, so 1e20 and 1e-7 must appear
// without an exponent, and 3.0 loses its point. Null, lists and mappings have no text.
TEST(ToText, GivesTheSettingText) {
  using test::L;
  using test::M;
  struct Case {
    Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Value("text"), "text"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::int64_t{-42}), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(3.0), "3"},
      {Value(-0.25), "-0.25"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-7), "0.0000001"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(), ""},
      {L({Value("a")}), ""},
      {M({{"k", Value("v")}}), ""},
  };
  for (const Case& c : cases) {
    // Dump() marks floating-point values, so a failure message tells 3.0 from 3.
    EXPECT_EQ(to_text(c.value), c.want) << test::Dump(c.value);
  }
}

}  // namespace
}  // namespace corvale::config
