// Internal to lib/mysql: one open connection to the server, the unit that the pool hands out
// and a transaction holds. Statements with parameters go to the server as prepared statements,
// statements without as plain text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.hpp"
#include "lib/mysql/dsn.hpp"
#include "lib/mysql/result.hpp"
#include "lib/mysql/statement.hpp"
#include "lib/mysql/value.hpp"

struct st_mysql;       // the client library's connection handle, MYSQL
struct st_mysql_stmt;  // and its prepared statement, MYSQL_STMT

namespace corvale::mysql::detail {

// The one statement that sets up each new connection's session as `cfg` asks ("SET SESSION
// sql_mode = '...', time_zone = '...', lock_wait_timeout = N, innodb_lock_wait_timeout = N",
// each part only when `cfg` sets it, the lock wait in whole seconds rounded up), or an empty
// text when it asks for nothing. Fails for an sql_mode that is not mode names (letters, digits,
// underscores) joined by commas, or a time zone of other characters than letters, digits and
// "/_+-:", so that no other text can reach the statement.
std::expected<std::string, base::Error> session_setup(const Config& cfg);

// Sets the client library's options on a handle not yet connected, as `cfg` says: protocol,
// character set, timeouts, TLS and the session set-up, which the library sends as the first
// statement once it has logged in.
std::expected<void, base::Error> set_options(st_mysql* handle, const Config& cfg);

class Conn {
 public:
  // Connects and logs in as `cfg` says, with `cfg.database` as the current database. Failures
  // carry the client's or the server's error as "Error <number> (<SQLSTATE>): <text>". With
  // failover addresses, `cfg.address` and then each of them is tried in order, and a server
  // that reports itself a cluster node not ready for use (wsrep_on, and wsrep_ready OFF) is
  // passed over like one that cannot be reached; when none will do, the first address's
  // failure is returned.
  static std::expected<std::unique_ptr<Conn>, base::Error> connect(const Config& cfg);
  // Connects to the one tcp address `address` (or the socket of `cfg`) as connect() does, and,
  // when `check_ready`, fails for a cluster node that reports itself not ready for use.
  static std::expected<std::unique_ptr<Conn>, base::Error> connect_one(const Config& cfg,
                                                                       const std::string& address,
                                                                       bool check_ready);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection, quietly.
  ~Conn();

  // Runs `sql` and reads its first result set completely (an empty Result when it has none).
  std::expected<Result, base::Error> query(std::string_view sql, std::span<const Value> params);
  // Runs `sql`, discards any rows, and returns the number of rows it affected.
  std::expected<std::uint64_t, base::Error> exec(std::string_view sql,
                                                 std::span<const Value> params);

  // Runs a typed statement: prepares its text on first use and keeps it (up to kMaxPrepared
  // texts, the least recently used closed first), binds `params`, and hands each row to `sink`
  // from buffers kept with the statement. A statement the server no longer knows is prepared
  // again and sent once more, which is safe because the server refused it unrun.
  std::expected<mysql::Outcome, base::Error> run(const Statement& statement,
                                                 std::span<const Param> params, RowSink sink);

  // The prepared statements a connection keeps.
  static constexpr std::size_t kMaxPrepared = 64;

  // Whether the connection still looks open: false when the server has closed it or sent
  // something unasked (the notice before it drops an idle connection). Asks the socket only,
  // without a round trip.
  bool alive() const;
  // Whether the server's last answer on this connection said a transaction is open.
  bool in_transaction() const;

  // Whether a failure of the client library (a lost connection, a timeout, a protocol error)
  // has left this connection unfit for further use.
  bool broken() const { return broken_; }
  // Whether the pool should close this connection rather than keep it for the next taker: it
  // is broken, or its server answered a wait for the cluster's writes with a lock wait timeout
  // (1205), as a cluster node does at once when it has left the primary component.
  bool unfit_for_pool() const { return broken_ || timed_out_; }

 private:
  struct Closer {
    void operator()(st_mysql* handle) const;
  };
  struct TextOutcome {
    Result result;
    std::uint64_t affected = 0;
  };

  explicit Conn(st_mysql* handle);
  std::expected<TextOutcome, base::Error> run(std::string_view sql, std::span<const Value> params,
                                              bool keep_rows);
  std::expected<TextOutcome, base::Error> run_text(std::string_view sql, bool keep_rows);
  std::expected<TextOutcome, base::Error> run_prepared(std::string_view sql,
                                                       std::span<const Value> params,
                                                       bool keep_rows);
  // The error of the last call on the connection, or on one of its statements; a client error
  // marks the connection broken, and so does a cluster node's word that it is not part of the
  // cluster's primary component (1047, 1180), so that the pool connects anew rather than keep
  // a connection to a node that cannot serve.
  base::Error fail();
  base::Error fail(st_mysql_stmt* stmt);

  struct Prepared;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::expected<Prepared*, base::Error> prepared(const Statement& statement);
  std::expected<mysql::Outcome, base::Error> execute(Prepared& p, std::span<const Param> params,
                                                     RowSink sink);

  std::unique_ptr<st_mysql, Closer> handle_;
  bool broken_ = false;
  bool timed_out_ = false;
  // Declared after the handle, so the statements are closed before the connection.
  std::unordered_map<std::string, std::unique_ptr<Prepared>, TextHash, std::equal_to<>> prepared_;
  std::uint64_t clock_ = 0;  // counts runs; a statement's last use is its value then
};

}  // namespace corvale::mysql::detail
