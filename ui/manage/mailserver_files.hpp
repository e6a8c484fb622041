// The configuration of a mail host that serves corvale's database: the script that makes the
// mail owner and root, Postfix's main.cf (whole, for a fresh Postfix), the submission service's
// master.cf lines and its `mysql:` tables, Dovecot 2.3's conf.d file (users, LMTP, auth for
// Postfix, quota, quota-status, the quota dict) and SQL files, the users as a Dovecot 2.4 block,
// and the statements that make the read-only login they use. Every file comes from a
// template of ui/manage/files/ filled in from the settings (`dsn`, `mail.*`), so the page, the
// downloads and the tests see the same text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "ui/manage/settings.hpp"

namespace corvale::ui::manage {

struct ServerFile {
  std::string name;         // "virtual_mailbox_maps.cf": its name in the URL and on disk
  std::string program;      // "Shell", "Postfix", "Dovecot 2.3", "Dovecot 2.4", "MariaDB"
  std::string destination;  // where it goes: "/etc/postfix/corvale/virtual_mailbox_maps.cf"
  std::string text;
};

// Written on the page where a password stands in the files.
inline constexpr std::string_view kMaskedPassword = "********";

// Every file for `settings`, in the order the page shows them; with `masked`, the database
// password is written as kMaskedPassword. The read-only login's statements are there only when
// mail.db_user is set. Fails when the database of `dsn` cannot be written into these files: a
// protocol other than tcp and unix, or a login, password, database name or address that is not
// ConfigSafe (the message says which, never the password).
std::expected<std::vector<ServerFile>, base::Error> MailServerFiles(const Settings& settings,
                                                                    bool masked);

// Where the files go on the mail host.
inline constexpr std::string_view kPostfixDir = "/etc/postfix/corvale";
inline constexpr std::string_view kDovecotDir = "/etc/dovecot";
// Postfix's queue directory, where Dovecot's LMTP, auth and quota-status services listen.
inline constexpr std::string_view kPostfixSpool = "/var/spool/postfix";

}  // namespace corvale::ui::manage
