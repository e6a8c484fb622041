/*
 * Opens and closes the database client and runs its transactions. Open makes two pools from one
 * connection string, one wrapped as the migration's driver and one for the record operations, and
 * hands both as options to NewClient, which fills a config and builds the Client from it. The
 * per-entity clients get copies of that config and so share its pools. RunTransaction is the
 * untyped core of InTransaction: it begins on the record pool, runs the body, and ends the
 * transaction in one place for each outcome.
 */
#include "store/client.hpp"

#include <fmt/format.h>

#include <random>

#include "lib/base/quote.hpp"
#include "lib/mysql/db.hpp"
#include "store/connection.hpp"
#include "store/entity.hpp"

namespace corvale::store {

using base::Error;

namespace {

// Adapts a mysql::Tx, which it owns, to the interface that the migration code works with;
// arguments arrive as text and are turned into mysql::Value one by one.
class MysqlTransaction : public migrate::Transaction {
 public:
  explicit MysqlTransaction(mysql::Tx tx) : tx_(std::move(tx)) {}

  std::expected<migrate::Rows, Error> query(std::string_view sql,
                                            std::span<const std::string> args) override {
    auto result = tx_.query(sql, params(args));
    if (!result) return std::unexpected(result.error());
    migrate::Rows rows;
    rows.reserve(result->size());
    for (const auto& row : *result) rows.push_back(row.values());
    return rows;
  }
  std::expected<void, Error> exec(std::string_view sql,
                                  std::span<const std::string> args) override {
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

// Fills the 16 bytes from four 32-bit words, low byte first: the word 0x0A0B0C0D gives 0D, 0C, 0B,
// 0A. The key's size must stay a multiple of 4, or the inner loop would write past its end.
CursorKey RandomKey() {
  std::random_device random;
  CursorKey key;
  for (std::size_t i = 0; i < key.size(); i += 4) {
    const std::uint32_t word = random();
    for (std::size_t j = 0; j < 4; ++j) key[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return key;
}

}  // namespace

// Schema gets a bare pointer to the driver; the shared pointer copied into `cfg` keeps the driver
// alive for as long as the client.
Client::Client(config c)
    : cfg(c),
      Schema(c.driver.get()),
      Account(c),
      Alias(c),
      Domain(c),
      Logentry(c),
      Mailbox(c),
      Sessions(c),
      Counts(c),
      Factors(c) {
  detail::BuildStatements();
}

// Closes both pools even when the first fails, and returns the first error. A client built without
// a driver or a pool skips that part.
std::expected<void, Error> Client::Close() {
  std::expected<void, Error> result;
  if (cfg.driver) result = cfg.driver->close();
  if (cfg.db) {
    auto closed = cfg.db->close();
    if (result && !closed) result = closed;
  }
  return result;
}

std::expected<void, Error> Client::RunTransaction(
    const std::function<std::expected<void, Error>(Tx&)>& body) {
  if (!cfg.db) return std::unexpected(detail::NoDatabase().wrap("begin transaction"));
  auto begun = cfg.db->begin();
  if (!begun) return std::unexpected(begun.error().wrap("begin transaction"));
  mysql::Tx& raw = *begun;
  std::expected<void, Error> done;
  {
    // On a normal return the block ends the Tx, with its clients, before the commit or rollback
    // below.
    Tx tx(cfg, raw);
    try {
      done = body(tx);
    } catch (...) {
      (void)raw.rollback();
      throw;
    }
  }
  if (!done) {
    auto rolled_back = raw.rollback();
    if (!rolled_back) {
      // A body error "a" and a rollback error "b" give "a: rollback: b", with the body's error
      // passed along as well.
      return std::unexpected(Error(
          fmt::format("{}: rollback: {}", done.error().message(), rolled_back.error().message()),
          done.error()));
    }
    return done;
  }
  auto committed = raw.commit();
  if (!committed) return std::unexpected(committed.error().wrap("commit"));
  return {};
}

std::unique_ptr<Client> NewClient(const std::vector<Option>& options) {
  config c;
  // Set before the options run, so that an option can replace the random key.
  c.cursor_key = std::make_shared<const CursorKey>(RandomKey());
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
    return std::unexpected(Error(
        fmt::format("the {} driver is not built into corvale: only MySQL and MariaDB are supported",
                    base::quote(driver_name))));
  }
  auto cfg = ConnectionConfig(data_source_name);
  if (!cfg) return std::unexpected(cfg.error());
  auto db = mysql::DB::open(std::move(*cfg));
  if (!db) return std::unexpected(db.error());
  // A pool of its own, so that the migration's sessions stay exactly as they were.
  auto records_cfg = RecordsConfig(data_source_name);
  if (!records_cfg) return std::unexpected(records_cfg.error());
  auto records = mysql::DB::open(std::move(*records_cfg));
  if (!records) return std::unexpected(records.error());
  // Appended after the caller's options and applied in order, so the pools opened here replace a
  // pool or driver that the caller set.
  std::vector<Option> all = options;
  all.push_back(Database(std::make_shared<mysql::DB>(std::move(*records))));
  all.push_back(Driver(std::make_shared<MysqlDriver>(std::move(*db))));
  return NewClient(all);
}

}  // namespace corvale::store
