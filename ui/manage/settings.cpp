/*
 * Turns settings looked up as text into typed values, checking them in a fixed order and returning
 * the first error as a value. Settings that are absent keep the defaults of the struct, so this
 * code writes only what was configured.
 */
#include "ui/manage/settings.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "lib/base/quote.hpp"
#include "lib/cli/flag.hpp"

namespace corvale::ui::manage {

std::expected<bool, base::Error> BoolSetting(const Lookup& lookup, std::string_view key,
                                             bool fallback) {
  const std::optional<std::string> v = lookup(key);
  // Only an absent setting falls back. An empty one counts as set, goes to the parser and is
  // refused.
  if (!v) return fallback;
  if (const auto b = cli::parse_bool(*v)) return *b;
  return std::unexpected(base::Error(
      fmt::format("invalid value {} for setting {}: want true or false", base::quote(*v), key)));
}

std::expected<Settings, base::Error> LoadSettings(const Lookup& lookup,
                                                  std::string_view default_dsn) {
  Settings s;
  const auto dsn = lookup("dsn");
  // Here, unlike for booleans, an empty value counts as absent.
  s.dsn = dsn && !dsn->empty() ? *dsn : std::string(default_dsn);
  if (const auto key = lookup("ui.session_key")) {
    auto parsed = auth::Key::FromBase64(*key);
    // The message names the setting and the parser's reason, but not the value, which is a secret.
    if (!parsed) return std::unexpected(parsed.error().wrap("ui.session_key"));
    s.session_key = std::move(*parsed);
    // Cleared only once a configured key has been accepted; otherwise the key generated by the
    // struct's initializer stays in use.
    s.random_key = false;
  }
  if (const auto key = lookup("ui.second_factor_key")) {
    auto parsed = auth::Key::FromBase64(*key);
    if (!parsed) return std::unexpected(parsed.error().wrap("ui.second_factor_key"));
    s.second_factor_key = std::move(*parsed);
  }
  if (const auto policy = lookup("ui.require_second_factor"); policy && !policy->empty()) {
    // The words are compared exactly, so "Super" is refused.
    if (*policy == "none") {
      s.require_second_factor = SecondFactorPolicy::kNone;
    } else if (*policy == "super") {
      s.require_second_factor = SecondFactorPolicy::kSuper;
    } else if (*policy == "all") {
      s.require_second_factor = SecondFactorPolicy::kAll;
    } else {
      return std::unexpected(base::Error(
          fmt::format("invalid value {} for setting ui.require_second_factor: want none, super "
                      "or all",
                      base::quote(*policy))));
    }
  }
  auto secure = BoolSetting(lookup, "ui.secure_cookies", false);
  if (!secure) return std::unexpected(secure.error());
  s.secure_cookies = *secure;
  if (auto pw = lookup("ui.setup_password"); pw && !pw->empty()) {
    // Characters, not bytes: the UTF-8 continuation bytes do not count.
    const auto characters = std::count_if(pw->begin(), pw->end(), [](char ch) {
      // Continuation bytes have the form 10xxxxxx. "ä" is 0xC3 0xA4: 0xC3 & 0xc0 is 0xc0 and
      // counts, 0xA4 & 0xc0 is 0x80 and does not, so the letter counts once.
      return (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
    });
    if (characters < kMinSetupPassword) {
      return std::unexpected(
          base::Error(fmt::format("ui.setup_password: has {} characters; at least {} are needed",
                                  characters, kMinSetupPassword)));
    }
    s.setup_password = std::move(*pw);
  }
  // Postfix's own default for myhostname is the machine's name too.
  char machine[256] = {};
  // One byte less than the buffer is offered, so the last stays zero and the name is terminated
  // even if it was cut short.
  if (gethostname(machine, sizeof machine - 1) != 0 || machine[0] == '\0')
    std::snprintf(machine, sizeof machine, "localhost");
  auto mail = LoadMailSettings(lookup, machine);
  if (!mail) return std::unexpected(mail.error());
  s.mail = std::move(*mail);
  return s;
}

}  // namespace corvale::ui::manage
