// A transaction: one connection taken from a DB's pool, on which "START TRANSACTION" was sent,
// held for every statement until commit() or rollback(). Statements take positional "?"
// parameters; a statement with parameters is sent as a prepared statement, one without as
// plain text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/mysql/result.hpp"
#include "lib/mysql/statement.hpp"
#include "lib/mysql/value.hpp"

namespace corvale::mysql {

namespace detail {
class Conn;
class Pool;
}  // namespace detail

class DB;

class Tx {
 public:
  Tx(Tx&& other) noexcept;
  // Rolls this transaction back quietly if it is open, then takes over `other`'s.
  Tx& operator=(Tx&& other) noexcept;
  // Rolls back quietly if the transaction is still open.
  ~Tx();

  // Runs `sql` with `params` standing in for its "?" placeholders, in order, and returns its
  // rows, read completely (an empty Result for a statement without rows). Server and client
  // errors read "Error <number> (<SQLSTATE>): <text>"; error_number() gives the number.
  std::expected<Result, base::Error> query(std::string_view sql,
                                           const std::vector<Value>& params = {});
  // Runs `sql` like query(), discards any rows, and returns the number of rows affected.
  std::expected<std::uint64_t, base::Error> exec(std::string_view sql,
                                                 const std::vector<Value>& params = {});

  // Runs a typed statement like Session::run(), inside the transaction; nothing is ever sent
  // twice.
  std::expected<Outcome, base::Error> run(const Statement& statement, std::span<const Param> params,
                                          RowSink sink = {});

  // Takes the server's named lock for `name` (any text: the server's lock is named by its
  // SHA2-256 digest), waiting at most `timeout` (whole seconds, rounded up) for another session
  // to release it. The lock is held until the transaction ends and is released right after its
  // COMMIT or ROLLBACK, so whoever takes it next sees what this transaction committed. A named
  // lock is the server's, not the database's: put the database name into `name`. Fails with
  // "timed out waiting for the lock" when another session holds it that long, an error that
  // carries the number of a lock wait timeout (1205; see error_number()).
  std::expected<void, base::Error> lock_name(std::string_view name,
                                             std::chrono::nanoseconds timeout);

  // Sends "COMMIT" and ends the transaction, whether or not that succeeds; the connection goes
  // back to the pool when it did.
  std::expected<void, base::Error> commit();
  // Sends "ROLLBACK" and ends the transaction like commit().
  std::expected<void, base::Error> rollback();

  // Whether commit() or rollback() is still to come.
  bool is_open() const { return conn_ != nullptr; }
  // Whether no statement has run in the transaction yet (lock_name() aside).
  bool fresh() const { return statements_ == 0; }

 private:
  friend class DB;
  Tx(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Conn> conn);
  std::expected<void, base::Error> finish(std::string_view statement);

  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Conn> conn_;
  std::vector<std::string> locks_;  // the names given to lock_name(), one per time taken
  std::size_t statements_ = 0;
};

}  // namespace corvale::mysql
