/*
 * Runs BoolSetting and LoadSettings against lookups backed by small maps, so no configuration file
 * or environment is needed. One test covers the boolean words, the other the refusals with their
 * exact messages, then the defaults and the accepted values.
 */
#include "ui/manage/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace corvale::ui::manage {
namespace {

// The returned lookup owns the map, so callers may pass a temporary. A missing key gives nullopt
// and a key with an empty value gives an empty string, a difference several cases below rely on.
Lookup From(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view key) -> std::optional<std::string> {
    const auto it = values.find(std::string(key));
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// The fallback is true, so the rows that want false can pass only if the value was really parsed.
// The key "ui.x" is no setting of the program: BoolSetting works for any key.
TEST(Settings, BooleansTakeTheFlagsWords) {
  const struct {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {std::nullopt, true}, {"1", true},  {"t", true},      {"TRUE", true},   {"True", true},
      {"0", false},         {"f", false}, {"FALSE", false}, {"false", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values;
    // For nullopt the map stays empty, which makes that row the unset case.
    if (c.value) values["ui.x"] = *c.value;
    const auto got = BoolSetting(From(values), "ui.x", true);
    ASSERT_TRUE(got) << c.value.value_or("(unset)") << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.value.value_or("(unset)");
  }
  // Near misses: an empty value, a leading space and mixed case must all fail instead of giving
  // the fallback.
  for (const char* bad : {"yes", "", "on", " true", "tRUE"}) {
    const auto got = BoolSetting(From({{"ui.secure_cookies", bad}}), "ui.secure_cookies", false);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid value \"" + std::string(bad) +
                                         "\" for setting ui.secure_cookies: want true or false");
  }
}

// Messages are compared whole, so a key's text slipping into one would fail the test. Each row
// sets a single value, so nothing else can cause the error. Eight base64 characters carry 8 * 6 /
// 8 = 6 bytes, hence the count in the key messages. The mail.uid row shows that an error from the
// mail settings comes through unchanged.
TEST(Settings, RefusesBadValuesWithoutShowingTheKey) {
  const struct {
    std::map<std::string, std::string> values;
    std::string message;
  } bad[] = {
      {{{"ui.secure_cookies", "yes"}},
       "invalid value \"yes\" for setting ui.secure_cookies: want true or false"},
      {{{"ui.session_key", "not*base64*secret"}}, "ui.session_key: is not base64 text"},
      {{{"ui.session_key", "c2VjcmV0"}}, "ui.session_key: has 6 bytes; at least 32 are needed"},
      {{{"ui.setup_password", "short-pass1"}},
       "ui.setup_password: has 11 characters; at least 12 are needed"},
      {{{"ui.setup_password", "äöüäöüäöüäö"}},  // 22 bytes
       "ui.setup_password: has 11 characters; at least 12 are needed"},
      {{{"ui.second_factor_key", "c2VjcmV0"}},
       "ui.second_factor_key: has 6 bytes; at least 32 are needed"},
      {{{"ui.require_second_factor", "admins"}},
       "invalid value \"admins\" for setting ui.require_second_factor: want none, super or all"},
      {{{"ui.require_second_factor", "Super"}},
       "invalid value \"Super\" for setting ui.require_second_factor: want none, super or all"},
      {{{"mail.uid", "0"}},
       "invalid value \"0\" for setting mail.uid: want a whole number from 1 to 2147483647"},
  };
  for (const auto& c : bad) {
    const auto got = LoadSettings(From(c.values), "default-dsn");
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The dsn is present but empty, which must give the default; everything else is unset, so this
  // result also serves to check the defaults here and further down.
  const auto fallback = LoadSettings(From({{"dsn", ""}}), "default-dsn");
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->dsn, "default-dsn");
  EXPECT_TRUE(fallback->random_key);
  EXPECT_FALSE(fallback->secure_cookies);
  EXPECT_FALSE(fallback->setup_password);
  // Twelve characters are enough; an empty setting is no setup password.
  for (const std::string pw : {"twelve-chars", "äöüäöüäöüäöü"}) {
    // Both passwords have exactly twelve characters, the minimum; the second takes 24 bytes. The
    // stored value must equal the input, with no trimming or conversion.
    const auto got = LoadSettings(From({{"ui.setup_password", pw}}), "default-dsn");
    ASSERT_TRUE(got) << pw << ": " << got.error().message();
    EXPECT_EQ(got->setup_password, pw);
  }
  // An empty policy is accepted and means none, unlike an empty boolean.
  const std::pair<const char*, SecondFactorPolicy> policies[] = {
      {"", SecondFactorPolicy::kNone},
      {"none", SecondFactorPolicy::kNone},
      {"super", SecondFactorPolicy::kSuper},
      {"all", SecondFactorPolicy::kAll},
  };
  EXPECT_EQ(fallback->require_second_factor, SecondFactorPolicy::kNone);
  EXPECT_FALSE(fallback->second_factor_key);
  for (const auto& [text, policy] : policies) {
    const auto got = LoadSettings(From({{"ui.require_second_factor", text}}), "default-dsn");
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(got->require_second_factor, policy) << text;
  }
  // Covers a password that is present but empty; the check on fallback above covered one that is
  // absent.
  const auto empty = LoadSettings(From({{"ui.setup_password", ""}}), "default-dsn");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(empty->setup_password);
}

}  // namespace
}  // namespace corvale::ui::manage
