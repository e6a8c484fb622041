#include "store/additions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <thread>

#include "lib/base/quote.hpp"
#include "lib/mysql/error_code.hpp"
#include "store/change_locks.hpp"
#include "store/domain_counts.hpp"
#include "store/entity.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;
using base::quote;

namespace {

using Kind = Addition::Kind;

// The rows of each addition are written as the described tables are (utf8mb4, binary
// collation), and a row that belongs to a described record goes with it.
std::vector<Addition> MakeAdditions() {
  std::vector<Addition> out{
      // The session generation of an account, part of every session's fingerprint: raising it
      // ends all the account's sessions in every instance (sign-out, deactivation, a password
      // change).
      Addition{Kind::kTable, "account_sessions", "account_sessions",
               "CREATE TABLE IF NOT EXISTS `account_sessions`(`account_id` bigint NOT NULL, "
               "`generation` bigint NOT NULL DEFAULT 0, PRIMARY KEY(`account_id`), CONSTRAINT "
               "`account_sessions_accounts` FOREIGN KEY(`account_id`) REFERENCES "
               "`accounts`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      // One row per rule that changes must decide one at a time in every process and on every
      // node of a cluster (see change_locks.hpp).
      Addition{Kind::kTable, "change_locks", "change_locks",
               "CREATE TABLE IF NOT EXISTS `change_locks`(`name` varchar(64) NOT NULL, `version` "
               "bigint NOT NULL DEFAULT 0, PRIMARY KEY(`name`)) CHARACTER SET utf8mb4 COLLATE "
               "utf8mb4_bin"},
      // Each mailbox's usage as Dovecot's quota counts it, written by Dovecot through its dict
      // over SQL (the only table the mail daemons' read-only login may write). Keyed by the
      // address as Dovecot knows the user; the dict adds to the counters with ON DUPLICATE KEY
      // UPDATE.
      Addition{Kind::kTable, "quota_usage", "quota_usage",
               "CREATE TABLE IF NOT EXISTS `quota_usage`(`username` varchar(255) NOT NULL, "
               "`bytes` bigint NOT NULL DEFAULT 0, `messages` bigint NOT NULL DEFAULT 0, PRIMARY "
               "KEY(`username`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      // The Unicode form of a domain stored with A-labels ("bücher.example" beside
      // "xn--bcher-kva.example"), so that Postfix finds the domain by the form an SMTPUTF8
      // client sends; it goes with its domain.
      Addition{Kind::kTable, "domain_unicode", "domain_unicode",
               "CREATE TABLE IF NOT EXISTS `domain_unicode`(`domain_id` bigint NOT NULL, `name` "
               "varchar(255) NOT NULL, PRIMARY KEY(`domain_id`), UNIQUE KEY `name`(`name`), "
               "CONSTRAINT `domain_unicode_domains` FOREIGN KEY(`domain_id`) REFERENCES "
               "`domains`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      // An administrator's second factor: its TOTP secret, sealed under a key derived from the
      // session key, and the last step a code was taken for (a code is taken once only).
      Addition{Kind::kTable, "account_factors", "account_factors",
               "CREATE TABLE IF NOT EXISTS `account_factors`(`account_id` bigint NOT NULL, "
               "`secret` varchar(255) NOT NULL, `last_step` bigint NOT NULL DEFAULT 0, "
               "`created` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(`account_id`), "
               "CONSTRAINT `account_factors_accounts` FOREIGN KEY(`account_id`) REFERENCES "
               "`accounts`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      // Its one-time recovery codes, as keyed digests.
      Addition{Kind::kTable, "account_recovery_codes", "account_recovery_codes",
               "CREATE TABLE IF NOT EXISTS `account_recovery_codes`(`account_id` bigint NOT NULL, "
               "`digest` varchar(64) NOT NULL, PRIMARY KEY(`account_id`, `digest`), CONSTRAINT "
               "`account_recovery_codes_accounts` FOREIGN KEY(`account_id`) REFERENCES "
               "`accounts`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      // API tokens, as keyed digests, each with the rights of the account that made it.
      Addition{Kind::kTable, "api_tokens", "api_tokens",
               "CREATE TABLE IF NOT EXISTS `api_tokens`(`id` bigint NOT NULL AUTO_INCREMENT, "
               "`account_id` bigint NOT NULL, `name` varchar(64) NOT NULL, `digest` varchar(64) "
               "NOT NULL, `created` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, `last_used` "
               "timestamp NULL DEFAULT NULL, `expires` timestamp NULL DEFAULT NULL, PRIMARY "
               "KEY(`id`), UNIQUE KEY `digest`(`digest`), UNIQUE KEY `account_name`(`account_id`, "
               "`name`), CONSTRAINT `api_tokens_accounts` FOREIGN KEY(`account_id`) REFERENCES "
               "`accounts`(`id`) ON DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      // The address an alias row is for: "ann@example.com", "@example.com" for a catch-all or an
      // alias domain. The described rows have none and stay as they are (NULL, which the unique
      // index lets any number of rows have).
      Addition{
          Kind::kColumn, "alias", "address",
          "ALTER TABLE `alias` ADD COLUMN `address` varchar(255) CHARACTER SET utf8mb4 COLLATE "
          "utf8mb4_bin NULL DEFAULT NULL"},
      // One row per address, also when two instances write it at once; Postfix's look-ups go by it.
      Addition{Kind::kIndex, "alias", "address",
               "ALTER TABLE `alias` ADD UNIQUE INDEX `address`(`address`)"},
      // A domain's aliases in address order, for its list, its search and its count.
      Addition{Kind::kIndex, "alias", "domain_address",
               "ALTER TABLE `alias` ADD INDEX `domain_address`(`domain_id`, `address`)"},
      // What each domain's mailboxes and aliases take, kept by the triggers below in the
      // statement that moves them, so that no list or limit check counts a domain's rows. The
      // quota given out is a sum of up to 2^63 quotas each, so it is kept as a DECIMAL, which no
      // sum can overflow (a BIGINT would make the insert of another program fail). It goes
      // with its domain.
      Addition{Kind::kTable, "domain_counts", "domain_counts",
               "CREATE TABLE IF NOT EXISTS `domain_counts`(`domain_id` bigint NOT NULL, "
               "`mailboxes` bigint NOT NULL DEFAULT 0, `aliases` bigint NOT NULL DEFAULT 0, "
               "`quota` decimal(65,0) NOT NULL DEFAULT 0, `active_mailboxes` bigint NOT NULL "
               "DEFAULT 0, `active_aliases` bigint NOT NULL DEFAULT 0, PRIMARY KEY(`domain_id`), "
               "CONSTRAINT "
               "`domain_counts_domains` FOREIGN KEY(`domain_id`) REFERENCES `domains`(`id`) ON "
               "DELETE CASCADE) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      // Counts of the whole host, kept likewise: the row "domains" holds how many domains there
      // are.
      Addition{Kind::kTable, "kept_counts", "kept_counts",
               "CREATE TABLE IF NOT EXISTS `kept_counts`(`name` varchar(64) NOT NULL, `value` "
               "bigint NOT NULL DEFAULT 0, PRIMARY KEY(`name`)) CHARACTER SET utf8mb4 COLLATE "
               "utf8mb4_bin"},
      // The orders and searches of the lists: a domain's mailboxes by address and by name (so a
      // page reads its rows in order from the index, never the whole domain), every mailbox by
      // name, and the log of a domain, or of a domain's action, newest first.
      Addition{Kind::kIndex, "mailboxes", "domain_username",
               "CREATE INDEX `domain_username` ON `mailboxes` (`domain_id`, `username`)"},
      Addition{Kind::kIndex, "mailboxes", "domain_name",
               "CREATE INDEX `domain_name` ON `mailboxes` (`domain_id`, `name`)"},
      Addition{Kind::kIndex, "mailboxes", "name", "CREATE INDEX `name` ON `mailboxes` (`name`)"},
      // The rule that a maildir and a home belong to one mailbox looks for the places that are,
      // hold or lie within a new one's: by these three the server reads those few rows, where it
      // would read every mailbox at every create.
      Addition{Kind::kIndex, "mailboxes", "maildir",
               "CREATE INDEX `maildir` ON `mailboxes` (`maildir`)"},
      Addition{Kind::kIndex, "mailboxes", "homedir",
               "CREATE INDEX `homedir` ON `mailboxes` (`homedir`)"},
      Addition{Kind::kIndex, "mailboxes", "local_part",
               "CREATE INDEX `local_part` ON `mailboxes` (`local_part`)"},
      // The log of all domains filtered by action has no index of its own: beside this one, the
      // server would intersect the two for a domain's action and sort what they share. It walks
      // the log newest first instead, which finds a page of a frequent action at once.
      Addition{Kind::kIndex, "logentries", "domain_action",
               "CREATE INDEX `domain_action` ON `logentries` (`domain_id`, `action`, `id`)"},
      // The log by time: a range of it (and the entry a jump to a moment starts at) is found in
      // this index, where the log's own order by id would walk every later entry to reach it.
      Addition{Kind::kIndex, "logentries", "timestamp",
               "CREATE INDEX `timestamp` ON `logentries` (`timestamp`)"},
  };
  for (const detail::CountedTable& t : detail::CountedTables()) {
    for (std::size_t event = 0; event < t.triggers.size(); ++event) {
      out.push_back(
          Addition{Kind::kTrigger, t.table, t.triggers[event], detail::CountTrigger(t, event)});
    }
  }
  out.push_back(Addition{Kind::kTrigger, "domains", "corvale_domains_insert",
                         "CREATE TRIGGER `corvale_domains_insert` AFTER INSERT ON `domains` FOR "
                         "EACH ROW INSERT INTO `kept_counts` (`name`, `value`) VALUES ('domains', "
                         "1) ON DUPLICATE KEY UPDATE `value` = `value` + 1"});
  out.push_back(Addition{Kind::kTrigger, "domains", "corvale_domains_delete",
                         "CREATE TRIGGER `corvale_domains_delete` AFTER DELETE ON `domains` FOR "
                         "EACH ROW UPDATE `kept_counts` SET `value` = `value` - 1 WHERE `name` = "
                         "'domains'"});
  return out;
}

const std::vector<Addition>& AllAdditions() {
  static const std::vector<Addition> additions = MakeAdditions();
  return additions;
}

const mysql::Statement& ExistsStatement(Kind kind) {
  static const std::array<mysql::Statement, 4> statements{
      mysql::Statement{"SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = "
                       "(SELECT DATABASE()) AND `TABLE_NAME` = ?",
                       {mysql::ColumnType::kInt64},
                       true},
      mysql::Statement{"SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`COLUMNS` WHERE `TABLE_SCHEMA` = "
                       "(SELECT DATABASE()) AND `TABLE_NAME` = ? AND `COLUMN_NAME` = ?",
                       {mysql::ColumnType::kInt64},
                       true},
      mysql::Statement{"SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`STATISTICS` WHERE "
                       "`TABLE_SCHEMA` = (SELECT DATABASE()) AND `TABLE_NAME` = ? AND "
                       "`INDEX_NAME` = ?",
                       {mysql::ColumnType::kInt64},
                       true},
      mysql::Statement{"SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TRIGGERS` WHERE "
                       "`TRIGGER_SCHEMA` = (SELECT DATABASE()) AND `EVENT_OBJECT_TABLE` = ? AND "
                       "`TRIGGER_NAME` = ?",
                       {mysql::ColumnType::kInt64},
                       true},
  };
  return statements[static_cast<std::size_t>(kind)];
}

std::expected<bool, Error> Present(Client& client, const Addition& a) {
  std::int64_t count = 0;
  auto read = [&](const mysql::RowView& row) { count = row.int64(0); };
  const std::array<mysql::Param, 2> params{a.table, a.name};
  const std::span<const mysql::Param> given =
      std::span(params).first(a.kind == Kind::kTable ? 1 : 2);
  auto done = detail::RunAlone(client.cfg, ExistsStatement(a.kind), given, read);
  if (!done) return std::unexpected(done.error().wrap("look for " + a.Describe()));
  return count > 0;
}

}  // namespace

std::string Addition::Describe() const {
  switch (kind) {
    case Kind::kTable:
      return "table " + quote(table);
    case Kind::kColumn:
      return fmt::format("column {}.{}", quote(table), quote(name));
    case Kind::kIndex:
      return fmt::format("index {}.{}", quote(table), quote(name));
    case Kind::kTrigger:
      return fmt::format("trigger {}.{}", quote(table), quote(name));
  }
  return {};
}

std::span<const Addition> Additions() { return AllAdditions(); }

std::expected<std::vector<Addition>, Error> MissingAdditions(Client& client) {
  std::vector<Addition> missing;
  for (const Addition& a : AllAdditions()) {
    auto present = Present(client, a);
    if (!present) return std::unexpected(present.error());
    if (!*present) missing.push_back(a);
  }
  return missing;
}

std::expected<void, Error> ApplyAdditions(Client& client) {
  for (const Addition& a : AllAdditions()) {
    auto present = Present(client, a);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    const mysql::Statement statement{.sql = a.sql, .plain = true};
    auto done = detail::RunAlone(client.cfg, statement, {});
    if (done) continue;
    // Another install may have made it between the look and the statement.
    auto now = Present(client, a);
    if (now && *now) continue;
    return std::unexpected(done.error().wrap("add " + a.Describe()));
  }
  return {};
}

namespace {

constexpr const char* kInstallLockName = "install";

}  // namespace

std::expected<void, Error> TakeInstallLock(Client& client, std::chrono::seconds wait,
                                           std::chrono::seconds stale) {
  const auto is_locks = [](const Addition& a) { return a.name == "change_locks"; };
  const Addition& table = *std::find_if(AllAdditions().begin(), AllAdditions().end(), is_locks);
  const auto fail = [](const Error& e) {
    return std::unexpected(e.wrap("wait for another install to finish"));
  };
  if (auto made =
          detail::RunAlone(client.cfg, mysql::Statement{.sql = table.sql, .plain = true}, {});
      !made) {
    return fail(made.error());
  }
  std::int64_t held_for = 0;
  auto taken = TakeTurn(client, kInstallLockName, wait, stale, &held_for);
  if (!taken) return fail(taken.error());
  if (!*taken) {
    return std::unexpected(Error(
        fmt::format("another install has been changing the schema for {} s (the row \"install\" of "
                    "change_locks); try again when it is done",
                    held_for)));
  }
  return {};
}

std::expected<void, Error> ReleaseInstallLock(Client& client) {
  auto done = ReleaseTurn(client, kInstallLockName);
  if (!done) return std::unexpected(done.error().wrap("end the install's turn"));
  return {};
}

std::expected<void, Error> RereadTriggerTables(Client& client) {
  static const mysql::Statement statement = [] {
    std::vector<std::string_view> tables;
    for (const Addition& a : AllAdditions()) {
      if (a.kind == Addition::Kind::kTrigger &&
          std::find(tables.begin(), tables.end(), a.table) == tables.end()) {
        tables.push_back(a.table);
      }
    }
    std::string sql = "SET STATEMENT lock_wait_timeout = 2 FOR FLUSH LOCAL TABLES ";
    for (std::size_t i = 0; i < tables.size(); ++i) {
      sql += (i == 0 ? "" : ", ") + detail::Quoted(tables[i]);
    }
    return mysql::Statement{.sql = sql, .plain = true};
  }();
  auto done = detail::RunAlone(client.cfg, statement, {});
  if (!done) return std::unexpected(done.error().wrap("read the triggers' tables anew"));
  return {};
}

std::string MissingAdvice(const std::vector<Addition>& missing) {
  std::string what;
  for (const Addition& a : missing) what += (what.empty() ? "" : ", ") + a.Describe();
  return fmt::format(
      "the database lacks what the management mode adds to it ({}); run corvale install with "
      "ui.manage on",
      what);
}

}  // namespace corvale::store
