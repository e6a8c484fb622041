/*
 * Runs the migration against a scripted database and compares the recorded statements, in order,
 * or the error that comes back. FakeDriver gives Schema a forwarding view of a FakeTx that the
 * driver keeps, so the log can be read after Create has let go of its transaction. The helpers
 * describe an up-to-date server from the same definitions that the migration uses, and a test's
 * setup bends that state before the first statement. Executed statements are recorded but do not
 * change the model, so a created table does not start to exist.
 */
#include "store/migrate/migrate.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <set>

#include <gtest/gtest.h>

#include "store/migrate/sql.hpp"

namespace corvale::store::migrate {
namespace {

// A scripted transaction: records every statement with its arguments and answers from a small
// model of the database (which tables and keys exist), failing where a test says so.
class FakeTx : public Transaction {
 public:
  // Rows are stored in the layout that the matching query selects: ten values for a column, five
  // for an index row, one name for a check.
  struct Description {
    Rows columns, indexes, checks;
  };
  // Table names and foreign key symbols live in separate sets that are not tied to each other; a
  // key may be listed although its table is not.
  std::set<std::string> tables, keys;
  std::map<std::string, Description> described;  // what the server says about existing tables
  std::string fail_on;  // a statement starting with this fails
  bool fail_rollback = false;
  std::vector<std::string> log;

  std::expected<Rows, base::Error> query(std::string_view sql, std::span<const std::string> args) override {
    // Recording comes before the failure test, so a statement that fails is still in the log. The
    // failure tests rely on that to see where the run stopped.
    record(sql, args);
    if (auto e = failure(sql)) return std::unexpected(*e);
    if (sql == "SHOW VARIABLES LIKE 'version'") return version_rows;
    // Queries are told apart by the INFORMATION_SCHEMA view they name, in capitals and backticks,
    // so `COLUMNS` is not confused with the selected `column_name`. A query that matches nothing
    // gets an empty result.
    if (sql.find("`TABLES`") != std::string_view::npos) return count(tables.contains(args[0]));
    // The first argument is the constraint type, so the symbol is the second.
    if (sql.find("`TABLE_CONSTRAINTS`") != std::string_view::npos) return count(keys.contains(args[1]));
    // Looking up a table that was never described creates an empty description, which answers with
    // no rows instead of failing.
    if (sql.find("`COLUMNS`") != std::string_view::npos) return described[args[0]].columns;
    if (sql.find("`STATISTICS`") != std::string_view::npos) return described[args[0]].indexes;
    if (sql.find("`CHECK_CONSTRAINTS`") != std::string_view::npos) return described[args[0]].checks;
    return Rows{};
  }
  std::expected<void, base::Error> exec(std::string_view sql, std::span<const std::string> args) override {
    record(sql, args);
    if (auto e = failure(sql)) return std::unexpected(*e);
    return {};
  }
  std::expected<void, base::Error> commit() override {
    // Commit and rollback do not pass through exec, so they leave markers of their own in the log,
    // as begin does.
    log.push_back("COMMIT");
    return {};
  }
  std::expected<void, base::Error> rollback() override {
    log.push_back("ROLLBACK");
    if (fail_rollback) return std::unexpected(base::Error("Error 2006: server has gone away"));
    return {};
  }
  Rows version_rows{{std::string("version"), std::string("8.0.28")}};

 private:
  void record(std::string_view sql, std::span<const std::string> args) {
    // Arguments follow the statement as " [value]". The helpers that build expected lines must use
    // exactly this form.
    std::string line(sql);
    for (const auto& a : args) line += " [" + a + "]";
    log.push_back(line);
  }
  std::optional<base::Error> failure(std::string_view sql) const {
    // The empty text has to be excluded, since every statement starts with it and all of them
    // would fail.
    if (!fail_on.empty() && sql.starts_with(fail_on)) return base::Error("Error 1142 (42000): denied");
    return std::nullopt;
  }
  // The count is text in a single cell, because the migration receives cells as optional strings
  // and parses the number itself.
  static Rows count(bool found) { return {{std::string(found ? "1" : "0")}}; }
};

class FakeDriver : public Driver {
 public:
  FakeTx* tx = nullptr;  // the transaction handed out, kept for inspection
  std::vector<std::string>* log = nullptr;
  std::function<void(FakeTx&)> setup;
  bool fail_begin = false;
  std::string_view dialect() const override { return "mysql"; }
  std::expected<std::unique_ptr<Transaction>, base::Error> begin() override {
    if (fail_begin) return std::unexpected(base::Error("Error 2002 (HY000): Can't connect to server on '127.0.0.1' (111)"));
    auto t = std::make_unique<FakeTx>();
    // The FakeTx does not exist before begin, so a test cannot prepare it directly; its changes
    // are passed in as a function and run here, ahead of the first log entry.
    if (setup) setup(*t);
    t->log.push_back("START TRANSACTION");
    // The plain pointer is taken before the move and stays valid afterwards, as moving a
    // unique_ptr does not relocate the object.
    tx = t.get();
    owned = std::move(t);
    // The caller owns just the view. It refers to the FakeTx held by the driver, so it must not be
    // used after the driver is gone or has begun again.
    return std::unique_ptr<Transaction>(new Forward(*owned));
  }
  std::expected<void, base::Error> close() override { return {}; }
  std::unique_ptr<FakeTx> owned;

 private:
  // Hands out a view so the test can read the log after the migration dropped its transaction.
  struct Forward : Transaction {
    explicit Forward(FakeTx& t) : t(t) {}
    FakeTx& t;
    std::expected<Rows, base::Error> query(std::string_view s, std::span<const std::string> a) override { return t.query(s, a); }
    std::expected<void, base::Error> exec(std::string_view s, std::span<const std::string> a) override { return t.exec(s, a); }
    std::expected<void, base::Error> commit() override { return t.commit(); }
    std::expected<void, base::Error> rollback() override { return t.rollback(); }
  };
};

// The SQL is written out here instead of being shared with the migration, so that a change to the
// real query shows up as a failing test.
const std::string kTableCheck =
    "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) AND "
    "`TABLE_NAME` = ?";
const std::string kKeyCheck =
    "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLE_CONSTRAINTS` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) "
    "AND `CONSTRAINT_TYPE` = ? AND `CONSTRAINT_NAME` = ?";

std::string table_check(const std::string& t) { return kTableCheck + " [" + t + "]"; }
std::string key_check(const std::string& k) { return kKeyCheck + " [FOREIGN KEY] [" + k + "]"; }
// The statement is produced by create_table itself, so these tests check when a table is created
// and for which version, not the wording of the SQL. Working on a copy keeps the shared definition
// as it is.
std::string create(const Table& t, std::string_view version = "8.0.28") {
  Table copy = t;
  return create_table(copy, version);
}

std::vector<std::string> run(FakeDriver& d, std::optional<std::string>* error = nullptr) {
  Schema schema(&d);
  auto r = schema.Create(Context::Background());
  // A success resets the caller's error to nullopt, so comparing it with nullopt asserts that the
  // migration succeeded.
  if (error) *error = r ? std::nullopt : std::optional<std::string>(r.error().message());
  // The driver's pointer is still null when begin failed, and the log is then empty.
  return d.tx ? d.tx->log : std::vector<std::string>{};
}

TEST(Migrate, EmptyDatabase) {
  FakeDriver d;
  std::optional<std::string> error;
  const auto log = run(d, &error);
  EXPECT_EQ(error, std::nullopt);
  // With nothing in the model, each check is followed at once by its creation. The alias table
  // comes before domains although it refers to it, which works because the keys wait until all the
  // tables are done. Tables with two keys, such as logentries, get both in one ALTER TABLE.
  const std::vector<std::string> want = {
      "START TRANSACTION",
      "SHOW VARIABLES LIKE 'version'",
      table_check("accounts"), create(AccountsTable),
      table_check("alias"), create(AliasTable),
      table_check("domains"), create(DomainsTable),
      table_check("logentries"), create(LogentriesTable),
      table_check("mailboxes"), create(MailboxesTable),
      table_check("account_domains"), create(AccountDomainsTable),
      key_check("alias_domains_aliases"),
      "ALTER TABLE `alias` ADD CONSTRAINT `alias_domains_aliases` FOREIGN KEY(`domain_id`) REFERENCES "
      "`domains`(`id`) ON DELETE SET NULL",
      key_check("logentries_accounts_logs"), key_check("logentries_domains_logs"),
      "ALTER TABLE `logentries` ADD CONSTRAINT `logentries_accounts_logs` FOREIGN KEY(`account_id`) REFERENCES "
      "`accounts`(`id`) ON DELETE SET NULL, ADD CONSTRAINT `logentries_domains_logs` FOREIGN KEY(`domain_id`) "
      "REFERENCES `domains`(`id`) ON DELETE SET NULL",
      key_check("mailboxes_domains_mailboxes"),
      "ALTER TABLE `mailboxes` ADD CONSTRAINT `mailboxes_domains_mailboxes` FOREIGN KEY(`domain_id`) REFERENCES "
      "`domains`(`id`) ON DELETE SET NULL",
      key_check("account_domains_account_id"), key_check("account_domains_domain_id"),
      "ALTER TABLE `account_domains` ADD CONSTRAINT `account_domains_account_id` FOREIGN KEY(`account_id`) "
      "REFERENCES `accounts`(`id`) ON DELETE CASCADE, ADD CONSTRAINT `account_domains_domain_id` FOREIGN "
      "KEY(`domain_id`) REFERENCES `domains`(`id`) ON DELETE CASCADE",
      "COMMIT",
  };
  // Comparing the whole log catches an extra, missing or misplaced statement, not just a wrong
  // one.
  EXPECT_EQ(log, want);
}

// How the server describes a table made from `t`: MariaDB 10.11 or MySQL 8 type names.
FakeTx::Description describe(const Table& t, bool mariadb) {
  FakeTx::Description d;
  // Cells are optional strings: text makes a present value, and nullopt stands for SQL NULL.
  auto text = [](std::string s) { return std::optional<std::string>(std::move(s)); };
  for (const Column& c : t.columns) {
    std::string type;
    switch (c.kind) {
      // MariaDB reports integers with a display width and MySQL 8 without one, so bigint(20) and
      // bigint must both be accepted as the same type.
      case schema::Kind::kInt64: type = mariadb ? "bigint(20)" : "bigint"; break;
      case schema::Kind::kInt32: type = mariadb ? "int(11)" : "int"; break;
      case schema::Kind::kBool: type = "tinyint(1)"; break;
      // The exact size is not used: a positive size is described as longtext and a size of 0 as
      // varchar(255).
      case schema::Kind::kString: type = c.size > 0 ? "longtext" : "varchar(255)"; break;
      case schema::Kind::kBytes: type = "blob"; break;
      case schema::Kind::kTime: type = "timestamp"; break;
    }
    const bool pk = std::find(t.primary_key.begin(), t.primary_key.end(), c.name) != t.primary_key.end();
    // Times are described as nullable on MariaDB even if the definition says otherwise, matching
    // the "timestamp NULL" that the migration creates there. Without this, an up-to-date MariaDB
    // database would look changed.
    const bool nullable = c.nullable || (c.kind == schema::Kind::kTime && mariadb);
    const bool number = c.kind == schema::Kind::kInt64 || c.kind == schema::Kind::kInt32;
    // The cells follow the select list of the column query. The cases below change them by
    // position: 1 is the type, 2 nullable, 3 the key, 4 the default and 5 the extra text.
    d.columns.push_back({text(c.name), text(type), text(nullable ? "YES" : "NO"), text(pk ? "PRI" : ""),
                         std::nullopt, text(c.increment ? "auto_increment" : ""), std::nullopt, std::nullopt,
                         number ? text("19") : std::nullopt, number ? text("0") : std::nullopt});
  }
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    // A composite key yields one row per column with positions counted from 1, so account_domains
    // gets two rows, numbered 1 and 2. The fourth cell is non_unique, hence "0" for a primary key.
    d.indexes.push_back({text("PRIMARY"), text(t.primary_key[i]), std::nullopt, text("0"), text(std::to_string(i + 1))});
  }
  return d;
}

const std::string kColumnsQuery =
    "SELECT `column_name`, `column_type`, `is_nullable`, `column_key`, `column_default`, `extra`, "
    "`character_set_name`, `collation_name`, `numeric_precision`, `numeric_scale` FROM "
    "`INFORMATION_SCHEMA`.`COLUMNS` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) AND `TABLE_NAME` = ?";
// The fake ignores ORDER BY and returns the rows as stored, so the descriptions have to be filled
// in index and position order.
const std::string kIndexesQuery =
    "SELECT `index_name`, `column_name`, `sub_part`, `non_unique`, `seq_in_index` FROM "
    "`INFORMATION_SCHEMA`.`STATISTICS` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) AND `TABLE_NAME` = ? "
    "ORDER BY `index_name`, `seq_in_index`";
const std::string kChecksQuery =
    "SELECT `CONSTRAINT_NAME` FROM `INFORMATION_SCHEMA`.`CHECK_CONSTRAINTS` WHERE `CONSTRAINT_SCHEMA` = "
    "(SELECT DATABASE()) AND `TABLE_NAME` = ? AND `CHECK_CLAUSE` LIKE ?";

// A database that has every table and key, as a server of `version` describes it.
void up_to_date(FakeTx& t, const std::string& version) {
  // The version text has a double role: the migration reads it as the server's answer, and below
  // it selects the type names used in the descriptions.
  t.version_rows = {{std::string("version"), version}};
  for (const Table* table : Tables) {
    t.tables.insert(table->name);
    t.described[table->name] = describe(*table, version.find("MariaDB") != std::string::npos);
    for (const auto& fk : table->foreign_keys) t.keys.insert(fk.symbol);
  }
}

std::vector<std::string> reads_of(const std::string& table, bool check) {
  // The order matters, as the result is compared with the log: existence first, then columns, then
  // indexes, and the JSON check last.
  std::vector<std::string> out{table_check(table), kColumnsQuery + " [" + table + "]", kIndexesQuery + " [" + table + "]"};
  if (check) out.push_back(kChecksQuery + " [" + table + "] [json_valid(%)]");
  return out;
}

TEST(Migrate, UpToDateDatabaseGetsOnlyReadingStatements) {
  for (const std::string version : {"10.11.19-MariaDB", "8.0.28"}) {
    FakeDriver d;
    d.setup = [&](FakeTx& t) { up_to_date(t, version); };
    std::optional<std::string> error;
    const auto log = run(d, &error);
    EXPECT_EQ(error, std::nullopt) << version;
    const bool maria = version.find("MariaDB") != std::string::npos;
    std::vector<std::string> want{"START TRANSACTION", "SHOW VARIABLES LIKE 'version'"};
    for (const Table* t : Tables) {
      // These are the two tables with a longtext column. MariaDB reports JSON columns as longtext,
      // so for them, and on MariaDB alone, an additional query is expected.
      const bool longtext = t->name == "alias" || t->name == "logentries";
      for (auto& s : reads_of(t->name, maria && longtext)) want.push_back(s);
    }
    for (const Table* t : Tables) {
      // Existing keys are still looked up one by one; what must be absent is the ALTER TABLE after
      // them.
      for (const auto& fk : t->foreign_keys) want.push_back(key_check(fk.symbol));
    }
    want.push_back("COMMIT");
    EXPECT_EQ(log, want) << version;
  }
}

// Completing existing tables: each case changes what the server says about one table of an
// otherwise up-to-date MariaDB database and names the ALTER TABLE or the error that follows.
TEST(Migrate, CompletingExistingTables) {
  using Change = std::function<void(FakeTx&)>;
  // Returns a reference so that a case can overwrite a cell in place. A mistyped column name
  // throws, because a case that changed nothing could otherwise pass unnoticed.
  auto column_row = [](FakeTx& t, const std::string& table, const std::string& column) -> Row& {
    for (Row& r : t.described[table].columns) {
      if (r[0] == column) return r;
    }
    throw std::runtime_error("no column " + column);
  };
  const struct {
    std::string name;
    // The version alters what the same description means. A created column reported as NOT NULL
    // needs no change on 5.7.36-log, where a plain timestamp counts as nullable, and none on
    // 8.0.28, where NOT NULL is wanted.
    std::string version;
    Change change;
    // If both this and the error are empty, the migration must commit without changing anything.
    std::string alter;  // the one statement that changes something, or empty
    std::string error;  // or the migration's error
  } cases[] = {
      {"missing column added", "10.11.19-MariaDB",
       [](FakeTx& t) { std::erase_if(t.described["domains"].columns, [](const Row& r) { return r[0] == "transport"; }); },
       "ALTER TABLE `domains` ADD COLUMN `transport` varchar(255) NOT NULL", ""},
      {"goto widened", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "alias", "goto")[1] = "varchar(255)"; },
       "ALTER TABLE `alias` MODIFY COLUMN `goto` longtext NOT NULL", ""},
      {"added then modified", "10.11.19-MariaDB",
       [&](FakeTx& t) {
         // The expected statement puts the added maildir first, then username and uid, although
         // the changes are made here in another order.
         column_row(t, "mailboxes", "uid")[1] = "smallint(6)";
         column_row(t, "mailboxes", "username")[2] = "YES";
         std::erase_if(t.described["mailboxes"].columns, [](const Row& r) { return r[0] == "maildir"; });
       },
       "ALTER TABLE `mailboxes` ADD COLUMN `maildir` varchar(255) NULL, MODIFY COLUMN `username` varchar(255) NOT "
       "NULL, MODIFY COLUMN `uid` int NULL",
       ""},
      {"wider column is not narrowed", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "domains", "domain")[1] = "longtext"; },
       "", "migrate: creating changeset for \"domains\": changing column type for \"domain\" is invalid (varchar(255) != longtext)"},
      {"extra column and hand-made unique index kept", "10.11.19-MariaDB",
       [](FakeTx& t) {
         // Neither the notes column nor its index is in the definition. The index is unique and
         // covers a prefix of 10 characters; both must be left in place without an error.
         auto& d = t.described["domains"];
         d.columns.push_back({std::string("notes"), std::string("text"), std::string("YES"), std::string(""), std::nullopt,
                              std::string(""), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
         d.indexes.push_back({std::string("by_notes"), std::string("notes"), std::string("10"), std::string("0"), std::string("1")});
       },
       "", ""},
      {"unique column with its own index left alone", "10.11.19-MariaDB",
       [&](FakeTx& t) {
         Row& r = column_row(t, "domains", "domain");
         // The described length of 100 is below the defined 255, and the UNI mark is backed by an
         // index that bears the column's own name. No statement is expected for this combination.
         r[1] = "varchar(100)";
         r[3] = "UNI";
         t.described["domains"].indexes.push_back({std::string("domain"), std::string("domain"), std::nullopt, std::string("0"), std::string("1")});
       },
       "", ""},
      {"unique column through another index", "10.11.19-MariaDB",
       [&](FakeTx& t) {
         // The contrast to the case above is the index name: uniq_domain differs from the column
         // name, so no index called domain is found and the table is refused.
         column_row(t, "domains", "domain")[3] = "UNI";
         t.described["domains"].indexes.push_back({std::string("uniq_domain"), std::string("domain"), std::nullopt, std::string("0"), std::string("1")});
       },
       "", "migrate: creating changeset for \"domains\": missing index to drop for unique column \"domain\""},
      {"primary key in the other order", "10.11.19-MariaDB",
       [](FakeTx& t) { std::swap(t.described["account_domains"].indexes[0][1], t.described["account_domains"].indexes[1][1]); },
       "", "migrate: creating changeset for \"account_domains\": cannot change primary key for table: \"account_domains\""},
      {"tinytext is unknown", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "accounts", "username")[1] = "tinytext"; },
       "", "migrate: mysql: unknown column type \"tinytext\" for version \"10.11.19-MariaDB\""},
      {"primary key on a column the table lacks", "10.11.19-MariaDB",
       [](FakeTx& t) { t.described["accounts"].indexes[0][1] = std::string("ident"); },
       "", "migrate: mysql: missing primary-key column: \"ident\""},
      {"short column row", "10.11.19-MariaDB", [](FakeTx& t) { t.described["accounts"].columns[1].resize(3); },
       "", "migrate: mysql: scanning column description: expected 10 values, got 3"},
      {"bad integer default", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "domains", "quota")[4] = "abc"; },
       "", "migrate: mysql: scanning int value for column \"quota\": parsing \"abc\": not a decimal number"},
      {"NULL default in any case is absent", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "domains", "quota")[4] = "NuLl"; },
       "", ""},
      {"column query fails", "10.11.19-MariaDB", [](FakeTx& t) { t.fail_on = "SELECT `column_name`"; },
       "", "migrate: mysql: reading table description Error 1142 (42000): denied"},
      {"index query fails", "10.11.19-MariaDB", [](FakeTx& t) { t.fail_on = "SELECT `index_name`"; },
       "", "migrate: mysql: reading index description Error 1142 (42000): denied"},
      {"check query fails", "10.11.19-MariaDB", [](FakeTx& t) { t.fail_on = "SELECT `CONSTRAINT_NAME`"; },
       "", "migrate: mysql: query table constraints Error 1142 (42000): denied"},
      {"longtext held as JSON", "10.11.19-MariaDB",
       [](FakeTx& t) { t.described["logentries"].checks = {{std::string("data")}}; },
       "", "migrate: creating changeset for \"logentries\": changing column type for \"data\" is invalid (longtext != json)"},
      {"alter fails", "10.11.19-MariaDB",
       [](FakeTx& t) {
         // Removing the column makes an ALTER TABLE necessary, and the next line makes that very
         // statement fail.
         std::erase_if(t.described["domains"].columns, [](const Row& r) { return r[0] == "transport"; });
         t.fail_on = "ALTER TABLE `domains`";
       },
       "", "migrate: alter table \"domains\": Error 1142 (42000): denied"},
      {"MySQL 8 keeps NOT NULL times", "8.0.28", [](FakeTx&) {}, "", ""},
      {"MySQL 8 makes a nullable created NOT NULL", "8.0.28", [&](FakeTx& t) { column_row(t, "accounts", "created")[2] = "YES"; },
       "ALTER TABLE `accounts` MODIFY COLUMN `created` timestamp NOT NULL", ""},
      {"MySQL 5.7 auto-updated timestamp made nullable", "5.7.36-log",
       [&](FakeTx& t) { column_row(t, "accounts", "created")[5] = "on update CURRENT_TIMESTAMP"; },
       "ALTER TABLE `accounts` MODIFY COLUMN `created` timestamp NULL", ""},
      {"MySQL 5.7 plain timestamp already counts as nullable", "5.7.36-log", [](FakeTx&) {}, "", ""},
      {"datetime becomes timestamp", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "logentries", "timestamp")[1] = "datetime"; },
       "ALTER TABLE `logentries` MODIFY COLUMN `timestamp` timestamp NULL", ""},
      {"unsigned int into bigint", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "domains", "quota")[1] = "int(10) unsigned"; },
       "ALTER TABLE `domains` MODIFY COLUMN `quota` bigint NOT NULL", ""},
      {"bigint is not narrowed to int", "10.11.19-MariaDB", [&](FakeTx& t) { column_row(t, "mailboxes", "gid")[1] = "bigint(20)"; },
       "", "migrate: creating changeset for \"mailboxes\": changing column type for \"gid\" is invalid (int != bigint)"},
  };
  for (const auto& c : cases) {
    FakeDriver d;
    d.setup = [&](FakeTx& t) {
      // The change must come second, because up_to_date assigns whole descriptions and would
      // overwrite it.
      up_to_date(t, c.version);
      c.change(t);
    };
    std::optional<std::string> error;
    const auto log = run(d, &error);
    std::vector<std::string> changing;
    for (const auto& s : log) {
      // Reading statements are left out here; their exact sequence is compared in the test of the
      // up-to-date database.
      if (s.starts_with("ALTER") || s.starts_with("CREATE")) changing.push_back(s);
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt) << c.name;
      // A list is compared, not a single statement, so a second change to any table would fail the
      // case as well.
      EXPECT_EQ(changing, c.alter.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alter}) << c.name;
      EXPECT_EQ(log.back(), "COMMIT") << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_EQ(log.back(), "ROLLBACK") << c.name;
      // An ALTER TABLE that fails has already been logged, so that case is exempt. In the other
      // error cases the refusal must come before anything was changed.
      if (!c.error.starts_with("migrate: alter")) {
        EXPECT_TRUE(changing.empty()) << c.name;
      }
    }
  }
}

TEST(Migrate, ExistingTablesAndKeysAreSkipped) {
  FakeDriver d;
  d.setup = [](FakeTx& t) {
    // Only tables that are reported as existing need a description, since the others are created
    // without being read.
    for (const Table* table : {&AccountsTable, &AliasTable, &DomainsTable, &LogentriesTable}) {
      t.described[table->name] = describe(*table, true);
    }
    t.tables = {"accounts", "alias", "domains", "logentries"};
    // The one symbol left out is logentries_domains_logs. Its table already has its other key, so
    // the expected ALTER TABLE adds a single constraint.
    t.keys = {"alias_domains_aliases", "logentries_accounts_logs", "mailboxes_domains_mailboxes",
              "account_domains_account_id", "account_domains_domain_id"};
    t.version_rows = {{std::string("version"), std::string("10.11.19-MariaDB")}};
  };
  const auto log = run(d);
  std::vector<std::string> want = {"START TRANSACTION", "SHOW VARIABLES LIKE 'version'"};
  for (const auto& t : {"accounts", "alias", "domains", "logentries"}) {
    // The loop variable is a pointer to characters, so it is wrapped in a string_view to compare
    // text instead of addresses.
    const bool longtext = std::string_view(t) == "alias" || std::string_view(t) == "logentries";
    for (auto& s : reads_of(t, longtext)) want.push_back(s);
  }
  for (const auto& s : std::vector<std::string>{
      table_check("mailboxes"), create(MailboxesTable, "10.11.19-MariaDB"),
      table_check("account_domains"), create(AccountDomainsTable, "10.11.19-MariaDB"),
      key_check("alias_domains_aliases"),
      key_check("logentries_accounts_logs"), key_check("logentries_domains_logs"),
      "ALTER TABLE `logentries` ADD CONSTRAINT `logentries_domains_logs` FOREIGN KEY(`domain_id`) REFERENCES "
      "`domains`(`id`) ON DELETE SET NULL",
      key_check("mailboxes_domains_mailboxes"),
      key_check("account_domains_account_id"), key_check("account_domains_domain_id"),
      "COMMIT"}) {
    want.push_back(s);
  }
  EXPECT_EQ(log, want);
  // Entry 17 is the creation of mailboxes: two opening entries, then 3 + 4 + 3 + 4 reads for the
  // four existing tables fill 0 to 15, and entry 16 is the existence check. It shows that a new
  // table on MariaDB gets a nullable time column.
  EXPECT_NE(log[17].find("`created` timestamp NULL"), std::string::npos) << log[17];
}

TEST(Migrate, FailuresAreWrappedAndRolledBack) {
  const struct {
    std::string name;
    std::function<void(FakeTx&)> setup;
    std::string error;
    // Left empty where the statement is not compared, as for the failing foreign keys.
    std::string last_statement;  // before ROLLBACK
  } cases[] = {
      {"version probe fails", [](FakeTx& t) { t.fail_on = "SHOW"; },
       "migrate: mysql: querying mysql version Error 1142 (42000): denied", "SHOW VARIABLES LIKE 'version'"},
      {"no version row", [](FakeTx& t) { t.version_rows = {}; }, "migrate: mysql: version variable was not found",
       "SHOW VARIABLES LIKE 'version'"},
      {"version row too short", [](FakeTx& t) { t.version_rows = {{std::string("version")}}; },
       "migrate: mysql: scanning mysql version: expected 2 columns, got 1", "SHOW VARIABLES LIKE 'version'"},
      {"existence check fails", [](FakeTx& t) { t.fail_on = "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES`"; },
       "migrate: reading schema information Error 1142 (42000): denied", table_check("accounts")},
      {"create table fails", [](FakeTx& t) { t.fail_on = "CREATE TABLE IF NOT EXISTS `alias`"; },
       "migrate: create table \"alias\": Error 1142 (42000): denied", create(AliasTable)},
      {"key check fails", [](FakeTx& t) { t.fail_on = "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLE_CONSTRAINTS`"; },
       "migrate: reading schema information Error 1142 (42000): denied", key_check("alias_domains_aliases")},
      {"foreign keys fail", [](FakeTx& t) { t.fail_on = "ALTER TABLE `logentries`"; },
       "migrate: create foreign keys for \"logentries\": Error 1142 (42000): denied", ""},
      {"rollback fails too",
       [](FakeTx& t) {
         // Both the creation and the rollback fail, so the expected message carries the two
         // causes, the creation's first.
         t.fail_on = "CREATE TABLE IF NOT EXISTS `accounts`";
         t.fail_rollback = true;
       },
       "migrate: create table \"accounts\": Error 1142 (42000): denied: Error 2006: server has gone away",
       create(AccountsTable)},
  };
  for (const auto& c : cases) {
    FakeDriver d;
    d.setup = c.setup;
    std::optional<std::string> error;
    const auto log = run(d, &error);
    EXPECT_EQ(error, c.error) << c.name;
    // Two entries are needed before the last but one can be read below.
    ASSERT_GE(log.size(), 2u) << c.name;
    EXPECT_EQ(log.back(), "ROLLBACK") << c.name;
    if (!c.last_statement.empty()) {
      // The failing statement must stand directly before ROLLBACK, which proves that nothing else
      // was sent after the failure.
      EXPECT_EQ(log[log.size() - 2], c.last_statement) << c.name;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), "COMMIT"), 0) << c.name;
  }
}

// When begin fails there is no FakeTx and setup is never called, so the log is empty, which also
// rules out a rollback. The message has no "migrate: " in front, unlike the failures above.
TEST(Migrate, BeginFailureIsReturnedUnchangedWithoutRollback) {
  FakeDriver d;
  d.fail_begin = true;
  std::optional<std::string> error;
  EXPECT_TRUE(run(d, &error).empty());
  EXPECT_EQ(error, "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (111)");
}

}  // namespace
}  // namespace corvale::store::migrate
