// The settings that fill in what the database leaves open for the mail server: where mail lives
// (`mail.root`, the base of home directories and maildirs, /var/vmail by default), whose it is
// when a mailbox names no uid or gid (`mail.uid`, `mail.gid`, 5000 by default), the lowest uid or
// gid a mailbox may name (`mail.min_uid`, 500 by default, where Dovecot's first_valid_uid stands
// unless told otherwise), and the read-only database login that Postfix and Dovecot use
// (`mail.db_user`, `mail.db_password`; without them they use the login of `dsn`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

struct MailSettings {
  std::string root = "/var/vmail";
  std::int64_t uid = 5000;
  std::int64_t gid = 5000;
  // The floor of a mailbox's own uid and gid. `uid` and `gid` are the operator's and may lie
  // below it; the mail server's files let through the lower of `uid` and `min_uid`.
  std::int64_t min_uid = 500;
  std::optional<std::string> db_user;  // nullopt: the login of `dsn`
  std::optional<std::string> db_password;
};

// Whether `text` can stand as a value in Postfix's and Dovecot's configuration files as it is:
// 1 to 255 printable ASCII characters, none of them white space or one of " ' ` \ # $ % < > { } ;
// (which those files read as quoting, comments, variables or file references).
bool ConfigSafe(std::string_view text);

// Reads the mail settings. Fails with a message naming the setting: a root that is not an
// absolute path of letters, digits and . _ - + / (without "." or ".." elements), a uid, gid or
// min_uid that is not a whole number from 1 to 2147483647, a login that is not ConfigSafe, or only
// one of mail.db_user and mail.db_password. The password is never shown.
std::expected<MailSettings, base::Error> LoadMailSettings(
    const std::function<std::optional<std::string>(std::string_view key)>& lookup);

}  // namespace corvale::ui::manage
