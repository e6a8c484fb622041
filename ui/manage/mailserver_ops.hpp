// The mail server setup, for super administrators only (404 for anyone else): the files that let
// Postfix and Dovecot read the database, and the indexes their look-ups need, created on request
// (audited as "mailserver.index").
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/mailserver_files.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// How many duplicate values of a column are listed at the most.
inline constexpr std::size_t kDuplicatesShown = 50;

// What the setup page and GET /api/v1/setup/mailserver show: `settings` (mail root, uid, gid,
// the login Postfix and Dovecot use and whether it is a read-only one of its own), `files`
// (name, program, destination, href; the page's texts with the password masked when
// `with_texts`), `files_error` when the files cannot be made, and `indexes` (table, column,
// index name or null, unique, and the duplicates that stand in the way of a unique one), and
// `can_create_indexes` when an index is missing that could be made.
std::expected<nlohmann::json, Failure> MailServerSetup(App& app, const Actor& actor,
                                                       bool with_texts);

// The file `name` as the mail host needs it (its password in it); 404 when there is no such
// file, 409 when the files cannot be made (the reason).
std::expected<ServerFile, Failure> MailServerFile(App& app, const Actor& actor,
                                                  std::string_view name);

// Creates the unique index of each look-up column that has none and whose values allow it;
// writes an audit row for each one made. Returns {"indexes": [{table, column, outcome:
// "created" | "exists" | "duplicates", duplicates: [{value, rows}]}]}.
std::expected<nlohmann::json, Failure> CreateMailServerIndexes(App& app, const Actor& actor);

}  // namespace corvale::ui::manage
