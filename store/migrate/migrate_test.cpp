#include "store/migrate/migrate.hpp"

#include <set>

#include <gtest/gtest.h>

#include "store/migrate/sql.hpp"

namespace corvale::store::migrate {
namespace {

// A scripted transaction: records every statement with its arguments and answers from a small
// model of the database (which tables and keys exist), failing where a test says so.
class FakeTx : public Transaction {
 public:
  std::string version = "8.0.28";
  std::set<std::string> tables, keys;
  std::string fail_on;  // a statement starting with this fails
  bool fail_rollback = false;
  std::vector<std::string> log;

  std::expected<Rows, base::Error> query(std::string_view sql, std::span<const std::string> args) override {
    record(sql, args);
    if (auto e = failure(sql)) return std::unexpected(*e);
    if (sql == "SHOW VARIABLES LIKE 'version'") return version_rows;
    if (sql.find("`TABLES`") != std::string_view::npos) return count(tables.contains(args[0]));
    if (sql.find("`TABLE_CONSTRAINTS`") != std::string_view::npos) return count(keys.contains(args[1]));
    return Rows{};
  }
  std::expected<void, base::Error> exec(std::string_view sql, std::span<const std::string> args) override {
    record(sql, args);
    if (auto e = failure(sql)) return std::unexpected(*e);
    return {};
  }
  std::expected<void, base::Error> commit() override {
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
    std::string line(sql);
    for (const auto& a : args) line += " [" + a + "]";
    log.push_back(line);
  }
  std::optional<base::Error> failure(std::string_view sql) const {
    if (!fail_on.empty() && sql.starts_with(fail_on)) return base::Error("Error 1142 (42000): denied");
    return std::nullopt;
  }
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
    if (setup) setup(*t);
    t->log.push_back("START TRANSACTION");
    tx = t.get();
    owned = std::move(t);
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

const std::string kTableCheck =
    "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) AND "
    "`TABLE_NAME` = ?";
const std::string kKeyCheck =
    "SELECT COUNT(*) FROM `INFORMATION_SCHEMA`.`TABLE_CONSTRAINTS` WHERE `TABLE_SCHEMA` = (SELECT DATABASE()) "
    "AND `CONSTRAINT_TYPE` = ? AND `CONSTRAINT_NAME` = ?";

std::string table_check(const std::string& t) { return kTableCheck + " [" + t + "]"; }
std::string key_check(const std::string& k) { return kKeyCheck + " [FOREIGN KEY] [" + k + "]"; }
std::string create(const Table& t, std::string_view version = "8.0.28") {
  Table copy = t;
  return create_table(copy, version);
}

std::vector<std::string> run(FakeDriver& d, std::optional<std::string>* error = nullptr) {
  Schema schema(&d);
  auto r = schema.Create(Context::Background());
  if (error) *error = r ? std::nullopt : std::optional<std::string>(r.error().message());
  return d.tx ? d.tx->log : std::vector<std::string>{};
}

TEST(Migrate, EmptyDatabase) {
  FakeDriver d;
  std::optional<std::string> error;
  const auto log = run(d, &error);
  EXPECT_EQ(error, std::nullopt);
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
  EXPECT_EQ(log, want);
}

TEST(Migrate, ExistingTablesAndKeysAreSkipped) {
  FakeDriver d;
  d.setup = [](FakeTx& t) {
    t.tables = {"accounts", "alias", "domains", "logentries"};
    t.keys = {"alias_domains_aliases", "logentries_accounts_logs", "mailboxes_domains_mailboxes",
              "account_domains_account_id", "account_domains_domain_id"};
    t.version_rows = {{std::string("version"), std::string("10.11.19-MariaDB")}};
  };
  const auto log = run(d);
  const std::vector<std::string> want = {
      "START TRANSACTION", "SHOW VARIABLES LIKE 'version'",
      table_check("accounts"), table_check("alias"), table_check("domains"), table_check("logentries"),
      table_check("mailboxes"), create(MailboxesTable, "10.11.19-MariaDB"),
      table_check("account_domains"), create(AccountDomainsTable, "10.11.19-MariaDB"),
      key_check("alias_domains_aliases"),
      key_check("logentries_accounts_logs"), key_check("logentries_domains_logs"),
      "ALTER TABLE `logentries` ADD CONSTRAINT `logentries_domains_logs` FOREIGN KEY(`domain_id`) REFERENCES "
      "`domains`(`id`) ON DELETE SET NULL",
      key_check("mailboxes_domains_mailboxes"),
      key_check("account_domains_account_id"), key_check("account_domains_domain_id"),
      "COMMIT",
  };
  EXPECT_EQ(log, want);
  EXPECT_NE(log[7].find("`created` timestamp NULL"), std::string::npos);
}

TEST(Migrate, FailuresAreWrappedAndRolledBack) {
  const struct {
    std::string name;
    std::function<void(FakeTx&)> setup;
    std::string error;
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
    ASSERT_GE(log.size(), 2u) << c.name;
    EXPECT_EQ(log.back(), "ROLLBACK") << c.name;
    if (!c.last_statement.empty()) {
      EXPECT_EQ(log[log.size() - 2], c.last_statement) << c.name;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), "COMMIT"), 0) << c.name;
  }
}

TEST(Migrate, BeginFailureIsReturnedUnchangedWithoutRollback) {
  FakeDriver d;
  d.fail_begin = true;
  std::optional<std::string> error;
  EXPECT_TRUE(run(d, &error).empty());
  EXPECT_EQ(error, "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (111)");
}

}  // namespace
}  // namespace corvale::store::migrate
