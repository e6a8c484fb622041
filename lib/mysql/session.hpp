// A session: one connection taken from a DB's pool for a few statements outside a transaction,
// each committed on its own (autocommit), given back to the pool when the session ends. Typed
// statements run on it are prepared once per connection and kept (see statement.hpp).
#pragma once

#include <expected>
#include <memory>
#include <span>

#include "lib/base/error.hpp"
#include "lib/mysql/statement.hpp"

namespace corvale::mysql {

namespace detail {
class Conn;
class Pool;
}  // namespace detail

class DB;

class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  // Gives the connection back to the pool (or closes it when it is broken).
  ~Session();

  // Runs `statement` with `params` standing in for its "?" placeholders, in order, handing each
  // result row to `sink`, and returns what it did. Server and client errors read
  // "Error <number> (<SQLSTATE>): <text>" (error_number() gives the number). An idempotent
  // statement that is the first of the session and fails because its idle connection had been
  // dropped is sent once more on a new connection; no other statement is ever sent twice.
  std::expected<Outcome, base::Error> run(const Statement& statement, std::span<const Param> params,
                                          RowSink sink = {});

 private:
  friend class DB;
  Session(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Conn> conn, bool reused);

  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Conn> conn_;
  bool reused_ = false;  // the connection was idle: the server may have dropped it meanwhile
  bool first_ = true;    // no statement has run yet
};

}  // namespace corvale::mysql
