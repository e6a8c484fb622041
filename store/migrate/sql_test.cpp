/*
 * Checks the generated SQL as exact text, along with the version functions it depends on. The
 * CREATE TABLE tests run each definition in `Tables` through `create_table` and compare the result
 * with the MySQL 8 statements, or with a variant derived from them in which the time columns
 * accept NULL. The other tests cover the lasting effect of the timestamp rule, foreign-key
 * clauses, string types and version comparison. No database server is involved.
 */
#include "store/migrate/sql.hpp"

#include <gtest/gtest.h>

#include "store/migrate/version.hpp"

namespace corvale::store::migrate {
namespace {

// The order has to match `Tables`, because the test compares whole lists. A new column or table
// changes this text too.
const char* const kMysql8Creates[] = {
    "CREATE TABLE IF NOT EXISTS `accounts`(`id` bigint AUTO_INCREMENT NOT NULL, `created` timestamp NOT NULL, "
    "`modified` timestamp NULL, `username` varchar(255) NOT NULL, `password` blob NOT NULL, `super` boolean NOT "
    "NULL, `active` boolean NOT NULL, PRIMARY KEY(`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS `alias`(`id` bigint AUTO_INCREMENT NOT NULL, `created` timestamp NOT NULL, "
    "`modified` timestamp NULL, `goto` longtext NOT NULL, `active` boolean NOT NULL, `domain_id` bigint NULL, "
    "PRIMARY KEY(`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS `domains`(`id` bigint AUTO_INCREMENT NOT NULL, `created` timestamp NOT NULL, "
    "`modified` timestamp NULL, `domain` varchar(255) NOT NULL, `description` varchar(255) NULL, `max_aliases` "
    "bigint NOT NULL, `max_mailboxes` bigint NOT NULL, `max_quota` bigint NOT NULL, `quota` bigint NOT NULL, "
    "`transport` varchar(255) NOT NULL, `backup_mx` boolean NOT NULL, `active` boolean NOT NULL, PRIMARY "
    "KEY(`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS `logentries`(`id` bigint AUTO_INCREMENT NOT NULL, `timestamp` timestamp NOT NULL, "
    "`action` varchar(255) NOT NULL, `data` longtext NULL, `account_id` bigint NULL, `domain_id` bigint NULL, "
    "PRIMARY KEY(`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS `mailboxes`(`id` bigint AUTO_INCREMENT NOT NULL, `active` boolean NOT NULL, "
    "`created` timestamp NOT NULL, `modified` timestamp NULL, `username` varchar(255) NOT NULL, `password` blob "
    "NOT NULL, `name` varchar(255) NULL, `quota` bigint NOT NULL, `local_part` varchar(255) NOT NULL, `homedir` "
    "varchar(255) NULL, `maildir` varchar(255) NULL, `uid` int NULL, `gid` int NULL, `domain_id` bigint NULL, "
    "PRIMARY KEY(`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS `account_domains`(`account_id` bigint NOT NULL, `domain_id` bigint NOT NULL, "
    "PRIMARY KEY(`account_id`, `domain_id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
};

// The CREATE TABLE statements on a server of `version`.
std::vector<std::string> creates(std::string_view version) {
  std::vector<std::string> out;
  for (const Table* t : Tables) {
    // `create_table` may change the nullability of its columns, and the shared definitions are
    // const, so each run gets a fresh copy.
    Table copy = *t;
    out.push_back(create_table(copy, version));
  }
  return out;
}

// The MySQL 8 statements with `created` and `timestamp` nullable.
std::vector<std::string> nullable_time_creates() {
  std::vector<std::string> out;
  for (std::string s : kMysql8Creates) {
    // `modified` is missing here because it is nullable on every version already.
    for (const char* col : {"`created` timestamp NOT NULL", "`timestamp` timestamp NOT NULL"}) {
      if (auto at = s.find(col); at != std::string::npos) {
        // Cuts the text before " NOT" and appends " NULL", so "`created` timestamp NOT NULL"
        // becomes "`created` timestamp NULL". One replacement per name is enough, since a
        // statement defines each column once.
        s.replace(at, std::string_view(col).size(), std::string(col).substr(0, std::string_view(col).find(" NOT")) + " NULL");
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(Statements, CreateTableForEveryServerVersion) {
  const std::vector<std::string> mysql8(std::begin(kMysql8Creates), std::end(kMysql8Creates));
  const auto nullable = nullable_time_creates();
  const struct {
    std::string version;
    bool not_null_times;
  } cases[] = {
      {"8.0.28", true}, {"8.0.2", true},   {"8.0.1", false}, {"5.7.36-log", false}, {"10.6.7-MariaDB", false},
      {"8.0", false},   {"8", false},      {"9", true},      {"", false},           {"abc", false},
      {"8.0.x", false}, {"11.4.2-MariaDB-log", false}, {"MariaDB", false}, {"8.0.36-0ubuntu0.22.04.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(creates(c.version), c.not_null_times ? mysql8 : nullable) << c.version;
  }
}

TEST(Statements, TimestampRuleChangesTheColumnForTheRestOfTheRun) {
  Table t = AccountsTable;
  create_table(t, "10.6.7-MariaDB");
  EXPECT_TRUE(t.column("created")->nullable);
  // Version 8.0.28 would not make the column nullable by itself; the NULL here is left over from
  // the MariaDB call above.
  EXPECT_EQ(column_definition(*t.column("created"), "8.0.28"), "`created` timestamp NULL");
  EXPECT_FALSE(AccountsTable.column("created")->nullable);  // the definitions themselves stay
}

// `foreign_key_clause` starts at the constraint name, so the caller puts "ADD CONSTRAINT " in
// front. Two clauses go into a single ALTER TABLE, separated by a comma.
TEST(Statements, ForeignKeyClausesAndAlterTable) {
  EXPECT_EQ(alter_table("logentries", {"ADD CONSTRAINT " + foreign_key_clause(LogentriesTable.foreign_keys[0]),
                                       "ADD CONSTRAINT " + foreign_key_clause(LogentriesTable.foreign_keys[1])}),
            "ALTER TABLE `logentries` ADD CONSTRAINT `logentries_accounts_logs` FOREIGN KEY(`account_id`) "
            "REFERENCES `accounts`(`id`) ON DELETE SET NULL, ADD CONSTRAINT `logentries_domains_logs` FOREIGN "
            "KEY(`domain_id`) REFERENCES `domains`(`id`) ON DELETE SET NULL");
  // Covers what the real definitions lack: an ON UPDATE action, and a key whose several columns
  // reference equally many. The empty ON DELETE action leaves no trace in the text.
  ForeignKey fk{"k", {"a", "b"}, "t", {"x", "y"}, "", "CASCADE"};
  EXPECT_EQ(foreign_key_clause(fk), "`k` FOREIGN KEY(`a`, `b`) REFERENCES `t`(`x`, `y`) ON UPDATE CASCADE");
  EXPECT_EQ(quote_identifier("we`ird"), "`we``ird`");
}

// Size 0 selects the default length, which drops to 191 only for a unique column on a server below
// the threshold, 5.7.0 for MySQL and 10.2.2 for MariaDB. The remaining rows give a size and walk
// over the type limits: 65535 is still a varchar, and 65536 is longtext.
TEST(Statements, StringTypesBySize) {
  const struct {
    std::int64_t size;
    bool unique;
    std::string version, type;
  } cases[] = {
      {0, false, "5.6.0", "varchar(255)"},        {0, true, "5.6.0", "varchar(191)"},
      {0, true, "5.7.0", "varchar(255)"},         {0, true, "10.2.1-MariaDB", "varchar(191)"},
      {0, true, "10.2.2-MariaDB", "varchar(255)"}, {100, false, "8.0.28", "varchar(100)"},
      {65535, false, "8.0.28", "varchar(65535)"}, {65536, false, "8.0.28", "longtext"},
      {16777215, false, "8.0.28", "mediumtext"},  {2147483647, false, "8.0.28", "longtext"},
  };
  for (const auto& c : cases) {
    Column col{.name = "s", .kind = schema::Kind::kString, .size = c.size, .unique = c.unique};
    EXPECT_EQ(column_type(col, c.version), c.type) << c.size << " " << c.version;
  }
}

// Parts compare as numbers, so 10.11.19 is above 10.2.2 although its text sorts lower. Missing
// parts count as zero, which makes "8" equal to "8.0.0", and a fourth part is ignored. Unreadable
// versions rank below 8.0.2 and equal to each other.
TEST(Versions, ReadingAndComparing) {
  EXPECT_EQ(mariadb_number("10.6.7-MariaDB"), "10.6.7");
  // Only the text from "-MariaDB" onwards is dropped, so a "5.5.5-" prefix stays in the result.
  EXPECT_EQ(mariadb_number("5.5.5-10.6.7-MariaDB-log"), "5.5.5-10.6.7");
  EXPECT_EQ(mariadb_number("MariaDB"), "");
  const struct {
    std::string a, b;
    int sign;
  } cases[] = {
      {"8.0.28", "8.0.2", 1}, {"8.0.2", "8.0.2", 0}, {"8.0.1", "8.0.2", -1}, {"5.7.36-log", "8.0.2", -1},
      {"8", "8.0.0", 0},      {"9", "8.0.2", 1},     {"", "8.0.2", -1},      {"abc", "8.0.2", -1},
      {"8.0.x", "8.0.2", -1}, {"abc", "x", 0},       {"8.0.2", "x", 1},      {"10.11.19", "10.2.2", 1},
      {"8.0.2.99", "8.0.2", 0},
  };
  for (const auto& c : cases) {
    const int got = compare_versions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test relies only on its sign and not on its size.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace corvale::store::migrate
