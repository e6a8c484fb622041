// The configuration that lets Postfix and Dovecot read corvale's database: Postfix `mysql:`
// tables and the main.cf lines that use them, Dovecot 2.3's SQL files and the same as a Dovecot
// 2.4 block, and the statements that make the read-only login they use. Every file comes from a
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
  std::string program;      // "Postfix", "Dovecot 2.3", "Dovecot 2.4", "MariaDB"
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

}  // namespace corvale::ui::manage
