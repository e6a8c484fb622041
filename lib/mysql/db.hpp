// A MySQL or MariaDB database as a connection string names it: a small pool of connections that
// are made when first needed, from which transactions are begun.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/mysql/dsn.hpp"
#include "lib/mysql/session.hpp"
#include "lib/mysql/tx.hpp"

namespace corvale::mysql {

class DB {
 public:
  // Reads the connection string (see parse_dsn()); contacts no server. Fails with the parse
  // error, or for a protocol other than tcp and unix.
  static std::expected<DB, base::Error> open(std::string_view dsn);
  // The same for settings already read, and perhaps completed, by the caller: every connection
  // is made as `cfg` says, its session set up as `cfg.sql_mode`, `cfg.time_zone` and
  // `cfg.lock_wait_timeout` ask before the first statement, and the pool keeps up to
  // `cfg.max_idle` idle connections. Also fails for an sql_mode that is not mode names joined by
  // commas, or a time zone of other characters (see detail::session_setup).
  static std::expected<DB, base::Error> open(Config cfg);

  DB(DB&& other) noexcept = default;
  // Closes this DB, then takes over `other`'s pool.
  DB& operator=(DB&& other) noexcept;
  // Closes, quietly.
  ~DB();

  // Takes a connection (an idle one, or a new one made now) and starts a transaction on it.
  // Fails with the connection's or the server's error ("Error 2003 (HY000): Can't connect ...",
  // "Error 1045 (28000): Access denied ...", "Error 1049 (42000): Unknown database ..."), or when
  // the DB is closed.
  std::expected<Tx, base::Error> begin();

  // Takes a connection (an idle one that is still open, or a new one made now) for statements
  // outside a transaction. Fails like begin().
  std::expected<Session, base::Error> session();

  // Closes the idle connections and lets no transaction begin any more; connections held by open
  // transactions are closed when those end. Closing again does nothing.
  std::expected<void, base::Error> close();

  // The settings read from the connection string. Not for a moved-from DB.
  const Config& config() const;

 private:
  explicit DB(std::shared_ptr<detail::Pool> pool);

  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace corvale::mysql
