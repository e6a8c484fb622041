#include "store/client.hpp"

#include <fmt/format.h>

#include "lib/base/quote.hpp"
#include "lib/mysql/db.hpp"
#include "store/connection.hpp"

namespace corvale::store {

using base::Error;

namespace {

class MysqlTransaction : public migrate::Transaction {
 public:
  explicit MysqlTransaction(mysql::Tx tx) : tx_(std::move(tx)) {}

  std::expected<migrate::Rows, Error> query(std::string_view sql, std::span<const std::string> args) override {
    auto result = tx_.query(sql, params(args));
    if (!result) return std::unexpected(result.error());
    migrate::Rows rows;
    rows.reserve(result->size());
    for (const auto& row : *result) rows.push_back(row.values());
    return rows;
  }
  std::expected<void, Error> exec(std::string_view sql, std::span<const std::string> args) override {
    auto r = tx_.exec(sql, params(args));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, Error> commit() override { return tx_.commit(); }
  std::expected<void, Error> rollback() override { return tx_.rollback(); }

 private:
  static std::vector<mysql::Value> params(std::span<const std::string> args) {
    return {args.begin(), args.end()};
  }
  mysql::Tx tx_;
};

class MysqlDriver : public migrate::Driver {
 public:
  explicit MysqlDriver(mysql::DB db) : db_(std::move(db)) {}
  std::string_view dialect() const override { return "mysql"; }
  std::expected<std::unique_ptr<migrate::Transaction>, Error> begin() override {
    auto tx = db_.begin();
    if (!tx) return std::unexpected(tx.error());
    return std::make_unique<MysqlTransaction>(std::move(*tx));
  }
  std::expected<void, Error> close() override { return db_.close(); }

 private:
  mysql::DB db_;
};

}  // namespace

Client::Client(config c)
    : cfg(c), Schema(c.driver.get()), Account{c}, Alias{c}, Domain{c}, Logentry{c}, Mailbox{c} {}

std::expected<void, Error> Client::Close() {
  if (!cfg.driver) return {};
  return cfg.driver->close();
}

Option Driver(std::shared_ptr<migrate::Driver> driver) {
  return [driver = std::move(driver)](config& c) { c.driver = driver; };
}

std::unique_ptr<Client> NewClient(const std::vector<Option>& options) {
  config c;
  for (const auto& option : options) option(c);
  return std::make_unique<Client>(std::move(c));
}

std::expected<std::unique_ptr<Client>, Error> Open(std::string_view driver_name,
                                                   std::string_view data_source_name,
                                                   const std::vector<Option>& options) {
  if (driver_name != "mysql" && driver_name != "postgres" && driver_name != "sqlite3") {
    return std::unexpected(Error(fmt::format("unsupported driver: {}", base::quote(driver_name))));
  }
  if (driver_name != "mysql") {
    return std::unexpected(Error(fmt::format(
        "the {} driver is not built into corvale: only MySQL and MariaDB are supported",
        base::quote(driver_name))));
  }
  auto cfg = ConnectionConfig(data_source_name);
  if (!cfg) return std::unexpected(cfg.error());
  auto db = mysql::DB::open(std::move(*cfg));
  if (!db) return std::unexpected(db.error());
  std::vector<Option> all = options;
  all.push_back(Driver(std::make_shared<MysqlDriver>(std::move(*db))));
  return NewClient(all);
}

}  // namespace corvale::store
