// The settings of the management mode of `corvale ui`, read once at start-up: whether it is on
// (`ui.manage`), the database (`dsn`, as `corvale install` reads it), the key that signs sessions
// (`ui.session_key`), whether cookies are sent only over HTTPS (`ui.secure_cookies`), the
// password that opens the first-administrator setup (`ui.setup_password`), the key of second
// factors and API tokens (`ui.second_factor_key`) and who must have a second factor
// (`ui.require_second_factor`); and the mail server's settings (`mail.*`, see mail_settings.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/auth/key.hpp"
#include "lib/base/error.hpp"
#include "ui/manage/mail_settings.hpp"

namespace corvale::ui::manage {

// Looks a setting up: its value, or nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

// A boolean setting: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False", as the boolean flags read them; `fallback` when not set. Fails with
// "invalid value \"yes\" for setting ui.manage: want true or false".
std::expected<bool, base::Error> BoolSetting(const Lookup& lookup, std::string_view key,
                                             bool fallback);

// Who must have a second factor before doing anything else (`ui.require_second_factor`).
enum class SecondFactorPolicy { kNone, kSuper, kAll };

struct Settings {
  // The connection string of the database: the setting `dsn`, or install's default.
  std::string dsn;
  // The key of session and CSRF tokens.
  auth::Key session_key = auth::Key::Generate();
  // Whether the key was made at random for this process (no `ui.session_key`).
  bool random_key = true;
  bool secure_cookies = false;
  // The key that second factors' secrets are sealed with and recovery codes and API tokens
  // digested under (`ui.second_factor_key`); nullopt: one derived from the session key.
  std::optional<auth::Key> second_factor_key;
  SecondFactorPolicy require_second_factor = SecondFactorPolicy::kNone;
  // The setup password; nullopt when not configured (then the setup refuses).
  std::optional<std::string> setup_password;
  // How long a session lasts from its sign-in.
  std::chrono::seconds session_lifetime = std::chrono::hours(12);
  // What the mail server's configuration needs beyond the database.
  MailSettings mail;
};

// The fewest characters a setup password may have: it opens the setup to anyone who has it,
// from anywhere, so it must not be guessable within the throttle's limits.
inline constexpr long kMinSetupPassword = 12;

// Reads the settings of the management mode. Fails for a boolean that is not one, for a session
// key that is not base64 of at least 32 bytes ("ui.session_key: has 24 bytes; at least 32 are
// needed"), and for a setup password of fewer than kMinSetupPassword characters
// ("ui.setup_password: has 8 characters; at least 12 are needed"), and for a policy that is
// not none, super or all, never showing a secret. An empty setup password is none.
std::expected<Settings, base::Error> LoadSettings(const Lookup& lookup,
                                                  std::string_view default_dsn);

}  // namespace corvale::ui::manage
