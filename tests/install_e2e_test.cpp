// `corvale install` against real MariaDB servers: the schema it creates, what it sends (read
// back from the server's query log), what a second run does, how failures are reported, and
// that it neither changes a stored value on a lax server nor waits without end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/mysql/testing.hpp"
#include "tests/expected_texts.hpp"
#include "tests/process.hpp"

namespace corvale::testing {
namespace {

// An empty value counts as unset. The exception ends the calling test as failed, so a test run
// without its servers cannot pass by skipping the work.
std::string env_or_throw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set: run scripts/test");
  return v;
}

// Runs the program once with the connection string in DSN and `extra` placed after the subcommand.
// The temporary home is a local variable, so it lives until the run has finished, and no two runs
// share one.
Outcome install(const std::string& dsn, std::vector<std::string> extra = {}) {
  TempDir home;
  std::vector<std::string> args{"install"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run({.args = args, .env = {{"HOME", home.path()}, {"DSN", dsn}}});
}

// The statements of every connection that logged in to `db`, as "Command\tArgument", from the
// query log of the server whose data directory is `dir`: what each sent between its Connect and
// its Quit, without the closing of prepared statements.
std::vector<std::string> statements_for(const std::string& dir, const std::string& db) {
  std::vector<std::string> out;
  // Taken by non-const reference so that a kept line can be moved into the result. The log lines
  // are a temporary list that nothing else reads.
  for (std::string& line : mysql::query_log(dir, db)) {
    // The part before the first tab is the command; a line without a tab would be taken whole. It
    // is copied out before the line is moved from.
    const std::string command = line.substr(0, line.find('\t'));
    if (command != "Connect" && command != "Quit" && command != "Close stmt")
      out.push_back(std::move(line));
  }
  return out;
}

// The existence check for one table as the log shows it when executed: the value stands in place
// of the `?` that the Prepare line has. Comparisons are of the whole line, so a change in spacing
// or quoting of the SQL must be made here too.
std::string table_check(const std::string& t) {
  return "Execute\tSELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) "
         "AND `TABLE_NAME` = '" + t + "'";
}
// The check looks for the constraint by schema, type and name only. It compares neither the table
// nor the delete rule, which is why a key that already bears the name is left as it is.
std::string key_check(const std::string& k) {
  return "Execute\tSELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLE_CONSTRAINTS` WHERE `TABLE_SCHEMA` = (SELECT "
         "DATABASE()) AND `CONSTRAINT_TYPE` = 'FOREIGN KEY' AND `CONSTRAINT_NAME` = '" + k + "'";
}

// What every connection of install sends as it logs in, before its transaction begins.
const std::string kSessionSetup =
    "Query\tSET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION', lock_wait_timeout = 10, "
    "innodb_lock_wait_timeout = 10";

// The statements of the run of install that starts at `from` in `log`: the session set-up must
// come first with "START TRANSACTION" right after it, so that it is no statement of the
// transaction; it is left out of the result.
std::vector<std::string> one_run(const std::vector<std::string>& log, std::size_t from = 0) {
  // `from` is clamped to the log's size, so a run that sent nothing gives an empty list and a
  // failed expectation below instead of an iterator past the end.
  std::vector<std::string> run(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end());
  // EXPECT, not ASSERT, because the ASSERT macros return without a value and cannot be used in a
  // function that returns one. The indexing below therefore needs its own size check.
  EXPECT_GE(run.size(), 2u);
  if (run.size() >= 2) {
    EXPECT_EQ(run[0], kSessionSetup);
    EXPECT_EQ(run[1], "Query\tSTART TRANSACTION");
  }
  // Only a matching first statement is removed. If something else comes first it stays in the
  // result, where the callers' checks of positions or of allowed statements can still show it.
  if (!run.empty() && run[0] == kSessionSetup) run.erase(run.begin());
  return run;
}

// Checks the result from two sides: the catalogue tells what the schema became, the query log
// tells which statements made it.
TEST(Install, EmptyDatabaseGetsTheSchema) {
  const std::string db = unique_name("corvale_install_empty");
  const std::string dsn = fresh_database(db);
  // The extra words and the flag must neither stop the run nor cause output: status 0 with both
  // streams empty.
  const Outcome o = install(dsn, {"extra", "words", "--setup:dovecot=false"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");

  // BINARY makes the order bytewise and so independent of the collation: `_` (0x5F) sorts before
  // `s` (0x73), which puts account_domains ahead of accounts. A case-insensitive collation that
  // weighs `s` as `S` (0x53) would swap the two.
  const std::string q = "SELECT TABLE_NAME, TABLE_COLLATION FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = '" + db +
                        "' ORDER BY BINARY TABLE_NAME";
  EXPECT_EQ(admin_sql(q),
            "account_domains\tutf8mb4_bin\naccounts\tutf8mb4_bin\nalias\tutf8mb4_bin\ndomains\tutf8mb4_bin\n"
            "logentries\tutf8mb4_bin\nmailboxes\tutf8mb4_bin\n");
  // The types are spelled as the server's catalogue reports them, not as install writes them: a
  // column created as boolean reads back as tinyint(1), and bigint gains a display width.
  EXPECT_EQ(admin_sql("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, EXTRA FROM INFORMATION_SCHEMA.COLUMNS WHERE "
                      "TABLE_SCHEMA = '" + db + "' AND TABLE_NAME = 'alias' ORDER BY ORDINAL_POSITION"),
            "id\tbigint(20)\tNO\tauto_increment\ncreated\ttimestamp\tYES\t\nmodified\ttimestamp\tYES\t\n"
            "goto\tlongtext\tNO\t\nactive\ttinyint(1)\tNO\t\ndomain_id\tbigint(20)\tYES\t\n");
  // The columns are joined in key order, so this also fixes that the pair table's key is
  // (account_id, domain_id). The same columns the other way round are a different key, which
  // install refuses, as a hand-shaped case below shows.
  EXPECT_EQ(admin_sql("SELECT TABLE_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM "
                      "INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = '" + db +
                      "' AND CONSTRAINT_NAME = 'PRIMARY' GROUP BY TABLE_NAME ORDER BY BINARY TABLE_NAME"),
            "account_domains\taccount_id,domain_id\naccounts\tid\nalias\tid\ndomains\tid\nlogentries\tid\nmailboxes\tid\n");
  // The delete rules fall into two groups: rows of the pair table go with either parent, while
  // aliases, mailboxes and log entries stay and lose the reference.
  EXPECT_EQ(admin_sql("SELECT CONSTRAINT_NAME, TABLE_NAME, REFERENCED_TABLE_NAME, DELETE_RULE FROM "
                      "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = '" + db +
                      "' ORDER BY BINARY CONSTRAINT_NAME"),
            "account_domains_account_id\taccount_domains\taccounts\tCASCADE\n"
            "account_domains_domain_id\taccount_domains\tdomains\tCASCADE\n"
            "alias_domains_aliases\talias\tdomains\tSET NULL\n"
            "logentries_accounts_logs\tlogentries\taccounts\tSET NULL\n"
            "logentries_domains_logs\tlogentries\tdomains\tSET NULL\n"
            "mailboxes_domains_mailboxes\tmailboxes\tdomains\tSET NULL\n");

  // The database is new and has seen a single run, so the slice starts at the beginning of its
  // log.
  const auto log = one_run(statements_for(env_or_throw("CORVALE_TEST_MYSQL_DIR"), db));
  // Must stop the test here when the log is short, because the next lines index the first four
  // entries.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "Query\tSTART TRANSACTION");
  EXPECT_EQ(log[1], "Query\tSHOW VARIABLES LIKE 'version'");
  // The check is prepared with a placeholder and then executed with a table name, so it shows up
  // as two entries: this one with `?` and the next with 'accounts' filled in.
  EXPECT_EQ(log[2], "Prepare\tSELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = (SELECT "
                    "DATABASE()) AND `TABLE_NAME` = ?");
  EXPECT_EQ(log[3], table_check("accounts"));
  EXPECT_EQ(log.back(), "Query\tCOMMIT");
  // Searched for anywhere in the log, since its position depends on how many statements the tables
  // before it needed.
  EXPECT_NE(std::find(log.begin(), log.end(), key_check("logentries_domains_logs")), log.end());
  const auto creates = std::count_if(log.begin(), log.end(), [](const std::string& s) {
    return s.starts_with("Query\tCREATE TABLE IF NOT EXISTS");
  });
  EXPECT_EQ(creates, 6);
  // Both keys of the pair table are added by one ALTER TABLE, not one statement each. The
  // comparison is of the whole text, so splitting or reordering the clauses fails here.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Query\tALTER TABLE `account_domains` ADD CONSTRAINT `account_domains_account_id` FOREIGN "
                      "KEY(`account_id`) REFERENCES `accounts`(`id`) ON DELETE CASCADE, ADD CONSTRAINT "
                      "`account_domains_domain_id` FOREIGN KEY(`domain_id`) REFERENCES `domains`(`id`) ON DELETE "
                      "CASCADE"),
            log.end());
}

TEST(Install, SecondRunChangesNothingAndRelationsHold) {
  const std::string db = unique_name("corvale_install_twice");
  const std::string dsn = fresh_database(db);
  ASSERT_EQ(install(dsn).status, 0);
  // The table's full definition as the server prints it, taken between the two runs, so any change
  // to a column, index or key of mailboxes would show in the later comparison.
  const std::string before = admin_sql("SHOW CREATE TABLE `" + db + "`.`mailboxes`");
  // The log keeps growing and both runs use the same database, so the number of statements after
  // the first run is the index at which the second one starts.
  const auto first = statements_for(env_or_throw("CORVALE_TEST_MYSQL_DIR"), db).size();
  const Outcome again = install(dsn);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(admin_sql("SHOW CREATE TABLE `" + db + "`.`mailboxes`"), before);
  const auto second = one_run(statements_for(env_or_throw("CORVALE_TEST_MYSQL_DIR"), db), first);
  // This is a list of what is allowed, not of what is forbidden: a statement of a kind nobody
  // thought of fails too, and its text is printed.
  for (const auto& s : second) {
    const bool reading = s.starts_with("Query\tSTART TRANSACTION") || s.starts_with("Query\tSHOW VARIABLES") ||
                         s.starts_with("Prepare\tSELECT") || s.starts_with("Execute\tSELECT") ||
                         s == "Query\tCOMMIT";
    EXPECT_TRUE(reading) << s;
  }
  // Per table its existence check, column query and index query, the check query for the two
  // tables with longtext columns on MariaDB, and the six foreign-key checks.
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& s) { return s.starts_with("Execute\t"); }),
            6 * 3 + 2 + 6);
  // Exactly once: the keys that exist are looked up, but not looked up again for a second pass.
  EXPECT_EQ(std::count(second.begin(), second.end(), key_check("account_domains_domain_id")), 1);

  // Deleting a domain keeps its aliases, mailboxes and log entries without a domain and removes
  // its account pairs; deleting an account keeps its log entries and removes its pairs.
  admin_sql("USE `" + db + "`;"
            "INSERT INTO domains (id, created, domain, max_aliases, max_mailboxes, max_quota, quota, transport, "
            "backup_mx, active) VALUES (1, NOW(), 'example.org', 0, 0, 0, 0, 'virtual', 0, 1);"
            "INSERT INTO accounts (id, created, username, password, super, active) VALUES (1, NOW(), 'a', 'x', 1, 1);"
            "INSERT INTO alias (created, `goto`, active, domain_id) VALUES (NOW(), REPEAT('g', 300), 1, 1);"
            "INSERT INTO mailboxes (active, created, username, password, quota, local_part, domain_id) "
            "VALUES (1, NOW(), 'u', 'p', 0, 'u', 1);"
            "INSERT INTO logentries (timestamp, action, account_id, domain_id) VALUES (NOW(), 'x', 1, 1);"
            "INSERT INTO account_domains VALUES (1, 1);"
            "DELETE FROM domains WHERE id = 1;");
  // COUNT(*) counts rows and COUNT(column) skips NULL, so "1 0" means the row survived and its
  // reference was cleared. The log entry gives "1 0 1": domain gone, account still set. The length
  // of 300 shows that `goto` holds more than the 255 characters of a varchar(255).
  EXPECT_EQ(admin_sql("USE `" + db + "`; SELECT COUNT(*), COUNT(domain_id), LENGTH(MAX(`goto`)) FROM alias;"
                      "SELECT COUNT(*), COUNT(domain_id) FROM mailboxes; SELECT COUNT(*), COUNT(domain_id), "
                      "COUNT(account_id) FROM logentries; SELECT COUNT(*) FROM account_domains;"),
            "1\t0\t300\n1\t0\n1\t0\t1\n0\n");
  // Domain 1 and its pair are gone by now, so a second domain is needed before a new pair can be
  // stored. Only then can deleting the account show that the pair goes with it.
  admin_sql("USE `" + db + "`; INSERT INTO domains (id, created, domain, max_aliases, max_mailboxes, max_quota, "
            "quota, transport, backup_mx, active) VALUES (2, NOW(), 'b.org', 0, 0, 0, 0, 'v', 0, 1);"
            "INSERT INTO account_domains VALUES (1, 2); DELETE FROM accounts WHERE id = 1;");
  // Expected in order: the log entry kept without an account, no pairs left, and domain 2
  // untouched, since the cascade removes the pair and not the other parent.
  EXPECT_EQ(admin_sql("USE `" + db + "`; SELECT COUNT(*), COUNT(account_id) FROM logentries;"
                      "SELECT COUNT(*) FROM account_domains; SELECT COUNT(*) FROM domains;"),
            "1\t0\n0\n1\n");
}

// The schema of `db` as the catalogue describes it, without its name: columns, indexes and
// foreign keys.
std::string schema_of(const std::string& db) {
  // Serves the first two queries only. The catalogue table of foreign keys names its schema column
  // CONSTRAINT_SCHEMA, so the third query spells out its own condition.
  const std::string where = "TABLE_SCHEMA = '" + db + "'";
  // Every query is sorted, because catalogue rows have no promised order and the results are
  // compared as text. In the second, `ORDER BY 1, 2, 4` means table, index and position in the
  // index, which keeps the column order of composite indexes significant.
  return admin_sql("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM "
                   "INFORMATION_SCHEMA.COLUMNS WHERE " + where + " ORDER BY TABLE_NAME, ORDINAL_POSITION") +
         admin_sql("SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM "
                   "INFORMATION_SCHEMA.STATISTICS WHERE " + where + " ORDER BY 1, 2, 4") +
         admin_sql("SELECT CONSTRAINT_NAME, TABLE_NAME, REFERENCED_TABLE_NAME, DELETE_RULE FROM "
                   "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = '" + db + "' ORDER BY 1");
}

// Two installs started together on an empty database (before, one of the two failed adding a
// foreign key the other had just added: Error 1005 ... errno: 121) both end with the whole
// schema, without and with management's additions.
TEST(Install, TwoAtOnceBothEndWithTheSchema) {
  // Each setting gets its own reference, made by a single undisturbed install, so the schema with
  // management's additions is compared with another that has them.
  for (const bool manage : {false, true}) {
    const std::string reference = unique_name(manage ? "corvale_install_alone_m" : "corvale_install_alone");
    TempDir home;
    const Outcome alone = run({.args = {"install"},
                               .env = {{"HOME", home.path()},
                                       {"DSN", fresh_database(reference)},
                                       {"UI_MANAGE", manage ? "true" : "false"}}});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::string want = schema_of(reference);
    // Which process gets ahead is left to chance, so one round proves little. Every round starts
    // from a new empty database, where both runs find all the tables missing.
    for (int round = 0; round < 10; ++round) {
      const std::string db = unique_name("corvale_install_together");
      const std::string dsn = fresh_database(db);
      // Each thread writes only its own Outcome, and the main thread reads them after both joins,
      // so no lock is needed.
      Outcome a, b;
      const auto one = [&](Outcome& out) {
        // A home for each process, hiding the outer one, so that the two runs meet only in the
        // database.
        TempDir home;
        out = run({.args = {"install"},
                   .env = {{"HOME", home.path()}, {"DSN", dsn}, {"UI_MANAGE", manage ? "true" : "false"}}});
      };
      std::thread first([&] { one(a); });
      std::thread second([&] { one(b); });
      // Both must be joined before any expectation reads the outcomes or the schema; until then
      // either install may still be changing tables.
      first.join();
      second.join();
      EXPECT_EQ(a.status, 0) << "manage " << manage << " round " << round << ": " << a.err;
      EXPECT_EQ(b.status, 0) << "manage " << manage << " round " << round << ": " << b.err;
      // Joined into one string so that a single check covers the four streams and a failure prints
      // whatever was written.
      EXPECT_EQ(a.out + a.err + b.out + b.err, "");
      EXPECT_EQ(schema_of(db), want) << "manage " << manage << " round " << round;
    }
  }
}

TEST(Install, PartlyCreatedDatabaseIsCompleted) {
  const std::string db = unique_name("corvale_install_partial");
  const std::string dsn = fresh_database(db);
  // Two tables of an older layout, one foreign key of logentries already in place.
  admin_sql("USE `" + db + "`; CREATE TABLE accounts (id bigint AUTO_INCREMENT PRIMARY KEY, username varchar(10));"
            "CREATE TABLE logentries (id bigint AUTO_INCREMENT PRIMARY KEY, account_id bigint NULL, domain_id bigint "
            "NULL, CONSTRAINT logentries_accounts_logs FOREIGN KEY (account_id) REFERENCES accounts(id));");
  // Install must extend the two tables that exist, create the four that do not, and add only the
  // foreign keys whose names are not yet there.
  const Outcome o = install(dsn);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto log = one_run(statements_for(env_or_throw("CORVALE_TEST_MYSQL_DIR"), db));
  std::vector<std::string> changing;
  for (const auto& s : log) {
    // Drops the six characters of "Query" and its tab, leaving the bare SQL.
    if (s.starts_with("Query\tCREATE") || s.starts_with("Query\tALTER")) changing.push_back(s.substr(6));
  }
  // The beginnings of the changing statements, in the order they must be sent: tables first,
  // foreign keys after all of them. The order matters because alias is created before domains,
  // which it refers to, so its key can only be added once domains exists.
  const std::vector<std::string> starts{
                          "ALTER TABLE `accounts` ADD COLUMN `create", "CREATE TABLE IF NOT EXISTS `alias`(`id` b",
                          "CREATE TABLE IF NOT EXISTS `domains`(`id`", "ALTER TABLE `logentries` ADD COLUMN `tim",
                          "CREATE TABLE IF NOT EXISTS `mailboxes`(`i", "CREATE TABLE IF NOT EXISTS `account_doma",
                          "ALTER TABLE `alias` ADD CONSTRAINT `alias", "ALTER TABLE `logentries` ADD CONSTRAINT `",
                          "ALTER TABLE `mailboxes` ADD CONSTRAINT `m", "ALTER TABLE `account_domains` ADD CONSTRA"};
  // Has to hold before the loop, which indexes both lists with one counter.
  ASSERT_EQ(changing.size(), starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE(changing[i].starts_with(starts[i])) << changing[i];
  // All changes to one table travel in a single ALTER: the five missing columns are added, and
  // username grows from varchar(10) to varchar(255) and becomes NOT NULL.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Query\tALTER TABLE `accounts` ADD COLUMN `created` timestamp NULL, ADD COLUMN `modified` "
                      "timestamp NULL, ADD COLUMN `password` blob NOT NULL, ADD COLUMN `super` boolean NOT NULL, ADD "
                      "COLUMN `active` boolean NOT NULL, MODIFY COLUMN `username` varchar(255) NOT NULL"),
            log.end());
  // Only the domains key is added. The accounts key was created by hand under its expected name,
  // so it is not sent again, although it was made without a delete rule.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Query\tALTER TABLE `logentries` ADD CONSTRAINT `logentries_domains_logs` FOREIGN "
                      "KEY(`domain_id`) REFERENCES `domains`(`id`) ON DELETE SET NULL"),
            log.end());
}

// Tables shaped by hand: each case alters an installed database, runs install again and names
// the one changing statement it must send, or its error (after which it sends only ROLLBACK).
TEST(Install, CompletesHandShapedTables) {
  const struct {
    // `damage` is the SQL run between the two installs. At most one of `statement` and `error` is
    // set; when both are empty, install must accept the table as it is and change nothing. VERSION
    // in an error stands for the server's own version string.
    std::string name, damage, statement, error;
  } cases[] = {
      {"missing column", "ALTER TABLE domains DROP COLUMN transport",
       "ALTER TABLE `domains` ADD COLUMN `transport` varchar(255) NOT NULL", ""},
      {"goto widened", "ALTER TABLE alias MODIFY `goto` varchar(255) NOT NULL",
       "ALTER TABLE `alias` MODIFY COLUMN `goto` longtext NOT NULL", ""},
      {"wider column kept", "ALTER TABLE domains MODIFY domain longtext NOT NULL", "",
       "migrate: creating changeset for \"domains\": changing column type for \"domain\" is invalid (varchar(255) != "
       "longtext)"},
      {"primary key in the other order",
       "ALTER TABLE account_domains DROP PRIMARY KEY, ADD PRIMARY KEY (domain_id, account_id)", "",
       "migrate: creating changeset for \"account_domains\": cannot change primary key for table: "
       "\"account_domains\""},
      {"tinytext column", "ALTER TABLE accounts MODIFY username tinytext NOT NULL", "",
       "migrate: mysql: unknown column type \"tinytext\" for version \"VERSION\""},
      {"extra column and unique index kept",
       "ALTER TABLE domains ADD COLUMN notes text NULL, ADD UNIQUE INDEX by_transport (transport, domain)", "", ""},
      {"unique column with its own index untouched", "ALTER TABLE mailboxes MODIFY maildir varchar(100) NULL UNIQUE", "",
       ""},
      {"unique column through another index",
       "ALTER TABLE mailboxes ADD CONSTRAINT other_name UNIQUE (maildir)", "",
       "migrate: creating changeset for \"mailboxes\": missing index to drop for unique column \"maildir\""},
  };
  // The client ends its output with a newline, which is cut off here; the second query serves only
  // to get the length.
  const std::string version = admin_sql("SELECT @@version").substr(0, admin_sql("SELECT @@version").size() - 1);
  for (const auto& c : cases) {
    const std::string db = unique_name("corvale_shaped");
    const std::string dsn = fresh_database(db);
    ASSERT_EQ(install(dsn).status, 0) << c.name;
    admin_sql("USE `" + db + "`; " + c.damage);
    // The cases that expect no change alter only domains or mailboxes, so these two definitions
    // are enough to compare afterwards.
    const std::string before = admin_sql("USE `" + db + "`; SHOW CREATE TABLE mailboxes; SHOW CREATE TABLE domains");
    // Counted after the damage is done, so that the slice taken below holds the statements of the
    // second install alone.
    const auto earlier = statements_for(env_or_throw("CORVALE_TEST_MYSQL_DIR"), db).size();
    const Outcome o = install(dsn);
    const auto log = one_run(statements_for(env_or_throw("CORVALE_TEST_MYSQL_DIR"), db), earlier);
    std::vector<std::string> changing;
    for (const auto& s : log) {
      // Everything that is not a known reading statement counts as changing, including kinds not
      // foreseen. COMMIT is left out but ROLLBACK is not, so a failed run that altered nothing
      // yields exactly one entry, "ROLLBACK".
      if (!s.starts_with("Query\tSTART") && !s.starts_with("Query\tSHOW") && !s.starts_with("Prepare\tSELECT") &&
          !s.starts_with("Execute\tSELECT") && s != "Query\tCOMMIT") {
        changing.push_back(s.substr(s.find('\t') + 1));
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
      // The whole list is compared, so a second statement fails the case just as a missing one
      // does.
      EXPECT_EQ(changing, c.statement.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.statement})
          << c.name;
      if (c.statement.empty()) {
        EXPECT_EQ(admin_sql("USE `" + db + "`; SHOW CREATE TABLE mailboxes; SHOW CREATE TABLE domains"), before) << c.name;
      }
    } else {
      std::string error = c.error;
      // 7 is the length of the word VERSION. Errors without it are compared as written.
      if (auto at = error.find("VERSION"); at != std::string::npos) error.replace(at, 7, version);
      EXPECT_EQ(o.status, 1) << c.name;
      // Only the first line is compared; the error output goes on with the usage text, which
      // FailuresAreReportedWithTheUsage checks in full.
      EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "Error: " + error) << c.name;
      // The run must fail while it is still working out the changes, before any of them is sent.
      EXPECT_EQ(changing, std::vector<std::string>{"ROLLBACK"}) << c.name;
    }
  }
}

TEST(Install, MysqlEightFormAgainstAServerReportingVersion8) {
  const std::string port = env_or_throw("CORVALE_TEST8_MYSQL_PORT");
  const std::string db = unique_name("corvale_install_mysql8");
  // This server has its own socket, port and log directory, so the database is prepared by calling
  // the client on that socket. Dropping it first makes sure that install starts from an empty one.
  const Outcome created = run({.args = {"--no-defaults", "--socket=" + env_or_throw("CORVALE_TEST8_MYSQL_SOCKET"),
                                         "-uroot", "-e", "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db},
                                .program = "/usr/bin/mariadb"});
  ASSERT_EQ(created.status, 0) << created.err;
  const Outcome o = install("corvale:corvale@tcp(127.0.0.1:" + port + ")/" + db);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto log = one_run(statements_for(env_or_throw("CORVALE_TEST8_MYSQL_DIR"), db));
  const auto accounts = std::find_if(log.begin(), log.end(), [](const std::string& s) {
    return s.starts_with("Query\tCREATE TABLE IF NOT EXISTS `accounts`");
  });
  // Must stop the test if nothing was found, because the iterator is dereferenced next.
  ASSERT_NE(accounts, log.end());
  // Here `created` is NOT NULL, whereas the statement sent to MariaDB in
  // PartlyCreatedDatabaseIsCompleted adds it as NULL. The reported version alone decides between
  // the forms, so both texts need to be kept in step with the schema.
  EXPECT_EQ(*accounts,
            "Query\tCREATE TABLE IF NOT EXISTS `accounts`(`id` bigint AUTO_INCREMENT NOT NULL, `created` timestamp "
            "NOT NULL, `modified` timestamp NULL, `username` varchar(255) NOT NULL, `password` blob NOT NULL, `super` "
            "boolean NOT NULL, `active` boolean NOT NULL, PRIMARY KEY(`id`)) CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_bin");
}

// A TCP listener on the loopback interface that accepts every connection and never writes a
// byte, as a stuck server would; the connections are closed when it goes.
class SilentServer {
 public:
  SilentServer() {
    // Close-on-exec keeps the listening socket out of the programs that the tests start while it
    // is open.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port stays 0, which asks the kernel to pick a free one; getsockname
    // then writes the chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls depend on each other and stop at the first failure: the address is bound, the
    // socket listens, and only then is the port read.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the port is known. Accepted connections are
    // kept open, not closed, because a closed one would tell the client at once that the server is
    // gone instead of leaving it waiting.
    accepter_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    });
  }
  ~SilentServer() {
    // The order matters: the thread may be blocked in accept, so the socket is shut down first,
    // then the thread is joined, and only then is the descriptor closed. Closing it earlier would
    // free its number for reuse while the thread still holds it.
    shutdown(fd_, SHUT_RDWR);  // ends the accept loop
    accepter_.join();
    close(fd_);
    for (int c : accepted_) close(c);
  }
  // Not copyable: the object owns its descriptors, and its thread works through `this`.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;  // written by the accepter only, read after it is joined
  std::thread accepter_;
};

TEST(Install, FailuresAreReportedWithTheUsage) {
  const std::string port = env_or_throw("CORVALE_TEST_MYSQL_PORT");
  // Declared before the cases because one of them needs its port, and kept until the test ends so
  // that the connection stays open and silent during that run.
  const SilentServer silent;
  const struct {
    // `error_part` need only occur somewhere in the first line, so the text around it is free to
    // differ from case to case.
    std::string name, dsn, error_part;
  } cases[] = {
      {"no slash", "corvale@tcp(127.0.0.1:" + port + ")", "invalid DSN: missing the slash separating the database name"},
      {"unterminated address", "u@tcp(127.0.0.1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"unknown network default", "u@pipe/db", "default addr for network 'pipe' unknown"},
      {"server down", "corvale:corvale@tcp(127.0.0.1:1)/postfix", "Can't connect"},
      {"refused login", "corvale:wrong@tcp(127.0.0.1:" + port + ")/postfix", "Access denied for user 'corvale'"},
      {"missing database", "corvale:corvale@tcp(127.0.0.1:" + port + ")/corvale_nonexistent", "Unknown database 'corvale_nonexistent'"},
      // Without "timeout" the wait would be 10 s; the connect timeout bounds the handshake too.
      {"server never greets", "corvale:corvale@tcp(127.0.0.1:" + std::to_string(silent.port()) + ")/postfix?timeout=1s",
       "Error 2013 (HY000): Lost connection to server at 'handshake: reading initial communication packet'"},
  };
  for (const auto& c : cases) {
    const Outcome o = install(c.dsn);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    const auto first_line = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(first_line.find(c.error_part), std::string::npos) << c.name << ": " << o.err;
    // The whole error output is fixed: the message, the usage, then the same message again, each
    // followed by a newline. This also means that the message itself must fit on one line, since
    // it is cut at the first newline.
    EXPECT_EQ(o.err, first_line + "\n" + kInstallUsage + "\n" + first_line + "\n") << c.name;
  }
}

// Another session holds a metadata lock on `domains` (an open transaction that has read it)
// while install must alter that table: install waits no longer than its lock wait, fails with
// the server's error inside the migration's wrapping, and changes nothing.
TEST(Install, HeldTableLockEndsTheRunAfterTheLockWait) {
  const std::string db = unique_name("corvale_install_locked");
  const std::string dsn = fresh_database(db);
  ASSERT_EQ(install(dsn).status, 0);
  // Gives the next install a reason to alter domains. On a complete table it would only read the
  // catalogue and might never meet the lock.
  admin_sql("USE `" + db + "`; ALTER TABLE domains DROP COLUMN transport");
  // The transaction stays open while the session sleeps, and with it the metadata lock taken by
  // the SELECT. "held" is printed after that SELECT, so seeing it proves that the lock exists;
  // --unbuffered is what lets it be seen while the client is still running. The connection id is
  // printed so that this session can be ended later.
  Background holder({.args = {"--no-defaults", "--socket=" + env_or_throw("CORVALE_TEST_MYSQL_SOCKET"), "-uroot",
                              "--batch", "--skip-column-names", "--unbuffered", "-e",
                              "USE `" + db + "`; START TRANSACTION; SELECT COUNT(*) FROM domains; "
                              "SELECT CONNECTION_ID(), 'held'; SELECT SLEEP(600)"},
                     .program = "/usr/bin/mariadb"});
  ASSERT_TRUE(holder.wait_for_output("\theld\n")) << holder.err();
  const std::string out = holder.out();
  const auto tab = out.find("\theld\n");
  // Finds the start of the line that ends in "held". With the output "0\n57\theld\n" the tab is at
  // 4 and the newline before it at 1, so the line starts at 2 and the id is the two characters
  // "57".
  const auto line = out.rfind('\n', tab) + 1;  // npos + 1 is 0
  const std::string holder_id = out.substr(line, tab - line);

  // One wait of a second, set in the connection string; the 10 s default is checked where the
  // connection settings are made.
  const Outcome o = install(dsn + "?lockWaitTimeout=1s");
  // Ends the sleeping session, whose transaction is rolled back and whose lock goes with it. It
  // must come after the run under test and before the last install, which needs the table free.
  admin_sql("KILL " + holder_id);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
            "Error: migrate: alter table \"domains\": Error 1205 (HY000): Lock wait timeout exceeded; try "
            "restarting transaction");
  // The column is still missing, so the ALTER that timed out was not carried out later either.
  EXPECT_EQ(admin_sql("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = '" + db +
                      "' AND TABLE_NAME = 'domains' AND COLUMN_NAME = 'transport'"),
            "0\n");
  // Once the lock is gone, the next run completes the table.
  const Outcome again = install(dsn);
  EXPECT_EQ(again.status, 0) << again.err;
}

// On a server whose sql_mode is not strict, a change of a column that would alter stored values
// fails like any refused conversion, and the values stay as they were.
TEST(Install, LaxServerKeepsStoredValues) {
  const std::string socket = env_or_throw("CORVALE_TESTLAX_MYSQL_SOCKET");
  const std::string port = env_or_throw("CORVALE_TESTLAX_MYSQL_PORT");
  // Like the other tests' database helper, but for the lax server. A failing client throws, so a
  // broken preparation cannot be mistaken for a result.
  const auto lax_sql = [&](const std::string& sql) {
    const Outcome o = run({.args = {"--no-defaults", "--socket=" + socket, "-uroot", "--batch", "--skip-column-names",
                                    "-e", sql},
                           .program = "/usr/bin/mariadb"});
    if (o.status != 0) throw std::runtime_error("mariadb: " + o.err);
    return o.out;
  };
  // Otherwise this test would prove nothing.
  ASSERT_EQ(lax_sql("SELECT @@GLOBAL.sql_mode"), "\n");

  // Shared start of the inserts; the cases supply values in this column order. In the first case
  // the NULL stands eighth, which is transport, and in the second it stands sixth, which is
  // max_quota.
  const std::string domain_columns =
      "INSERT INTO domains (id, created, domain, max_aliases, max_mailboxes, max_quota, quota, transport, backup_mx, "
      "active) VALUES ";
  const struct {
    // `damage` loosens a column and stores a value that the wanted type cannot hold; `values`
    // reads it back. 3000000000 fits an unsigned int but not a signed one, which ends at
    // 2147483647. The year 2040 lies past the 2038 end of a 32-bit timestamp, and 1960 before its
    // start in 1970. DB in an error stands for the database's name.
    std::string name, damage, values, error;
  } cases[] = {
      {"NULL text into NOT NULL", "ALTER TABLE domains MODIFY transport varchar(255) NULL; " + domain_columns +
       "(1, NOW(), 'a.org', 0, 0, 0, 0, NULL, 0, 1)",
       "SELECT id, transport FROM domains",
       "migrate: alter table \"domains\": Error 1265 (01000): Data truncated for column 'transport' at row 1"},
      {"NULL number into NOT NULL", "ALTER TABLE domains MODIFY max_quota bigint NULL; " + domain_columns +
       "(1, NOW(), 'a.org', 0, 0, NULL, 0, 'virtual', 0, 1)",
       "SELECT id, max_quota FROM domains",
       "migrate: alter table \"domains\": Error 1265 (01000): Data truncated for column 'max_quota' at row 1"},
      {"out of range for a signed column", "ALTER TABLE mailboxes MODIFY uid int unsigned NULL; "
       "INSERT INTO mailboxes (active, created, username, password, quota, local_part, uid) VALUES "
       "(1, NOW(), 'u', 'p', 0, 'u', 3000000000)",
       "SELECT username, uid FROM mailboxes",
       "migrate: alter table \"mailboxes\": Error 1264 (22003): Out of range value for column 'uid' at row 1"},
      {"date outside the timestamp range", "ALTER TABLE domains MODIFY created datetime NULL; " + domain_columns +
       "(1, '2040-01-01 00:00:00', 'a.org', 0, 0, 0, 0, 'virtual', 0, 1), "
       "(2, '1960-05-01 12:00:00', 'b.org', 0, 0, 0, 0, 'virtual', 0, 1)",
       "SELECT id, created FROM domains",
       "migrate: alter table \"domains\": Error 1292 (22007): Incorrect datetime value: '2040-01-01 00:00:00' for "
       "column `DB`.`domains`.`created` at row 1"},
  };
  for (const auto& c : cases) {
    const std::string db = unique_name("corvale_lax");
    lax_sql("DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
    const std::string dsn = "corvale:corvale@tcp(127.0.0.1:" + port + ")/" + db;
    ASSERT_EQ(install(dsn).status, 0) << c.name;
    lax_sql("USE `" + db + "`; " + c.damage);
    // The stored values and both table definitions together, since a conversion could go wrong in
    // either: the column changed, or the data bent to fit it.
    const std::string before = lax_sql("USE `" + db + "`; " + c.values + "; SHOW CREATE TABLE domains; SHOW CREATE "
                                       "TABLE mailboxes");
    // The server itself would convert with a mere warning. The errors expected here come from the
    // strict sql_mode that install sets for its own session before the transaction, so removing
    // that setting would break this test.
    const Outcome o = install(dsn);
    std::string error = c.error;
    // The 4 characters are the two backquotes and the letters between them; only the date case has
    // them, because that server message names the database.
    if (auto at = error.find("`DB`"); at != std::string::npos) error.replace(at, 4, "`" + db + "`");
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "Error: " + error) << c.name;
    EXPECT_EQ(lax_sql("USE `" + db + "`; " + c.values + "; SHOW CREATE TABLE domains; SHOW CREATE TABLE mailboxes"),
              before)
        << c.name;
  }
}

}  // namespace
}  // namespace corvale::testing
