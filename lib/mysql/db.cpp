#include "lib/mysql/db.hpp"

#include <fmt/format.h>

#include <utility>

#include "lib/base/quote.hpp"
#include "lib/mysql/conn.hpp"
#include "lib/mysql/pool.hpp"

namespace corvale::mysql {

DB::DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

std::expected<DB, base::Error> DB::open(std::string_view dsn) {
  auto cfg = parse_dsn(dsn);
  if (!cfg) return std::unexpected(cfg.error());
  return open(std::move(*cfg));
}

std::expected<DB, base::Error> DB::open(Config cfg) {
  if (cfg.protocol != "tcp" && cfg.protocol != "unix") {
    return std::unexpected(base::Error(fmt::format(
        "invalid DSN: unsupported protocol {} (want tcp or unix)", base::quote(cfg.protocol))));
  }
  // The text is dropped; building it here makes a bad sql_mode or time zone fail at opening
  // instead of at the first connection.
  if (auto setup = detail::session_setup(cfg); !setup) return std::unexpected(setup.error());
  return DB(std::make_shared<detail::Pool>(std::move(cfg)));
}

DB& DB::operator=(DB&& other) noexcept {
  // Without this check, assigning a DB to itself would close its own pool.
  if (this != &other) {
    (void)close();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

DB::~DB() { (void)close(); }

std::expected<Tx, base::Error> DB::begin() {
  if (!pool_) return std::unexpected(base::Error("the database is closed"));
  for (;;) {
    auto taken = pool_->take();
    if (!taken) return std::unexpected(taken.error());
    auto started = taken->conn->exec("START TRANSACTION", {});
    if (started) return Tx(pool_, std::move(taken->conn));
    // An idle connection may have been dropped by the server (wait_timeout, a restart), or its
    // node may have left its cluster (a wait for the cluster's writes times out at once);
    // nothing was done on it yet, so another one can be tried, and a new one goes to the next
    // host.
    if (taken->reused && taken->conn->unfit_for_pool()) continue;
    return std::unexpected(started.error());
  }
}

std::expected<Session, base::Error> DB::session() {
  if (!pool_) return std::unexpected(base::Error("the database is closed"));
  auto taken = pool_->take();
  if (!taken) return std::unexpected(taken.error());
  // No statement has run yet, so the Session is told whether its connection was reused.
  return Session(pool_, std::move(taken->conn), taken->reused);
}

std::expected<void, base::Error> DB::close() {
  // A moved-from DB has no pool, and closing it does nothing.
  if (pool_) pool_->close();
  return {};
}

const Config& DB::config() const { return pool_->config(); }

}  // namespace corvale::mysql
