#include "lib/mysql/tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "lib/mysql/conn.hpp"
#include "lib/mysql/error_code.hpp"
#include "lib/mysql/pool.hpp"

namespace corvale::mysql {
namespace {

base::Error not_open() {
  return base::Error("the transaction has already been committed or rolled back");
}

// The server's number for a lock wait that timed out, and for a deadlock.
constexpr int kLockWaitTimeout = 1205;
constexpr int kDeadlock = 1213;

// Lock names are digests, so that any text fits the server's limit of 64 characters.
const Statement kGetLock{"SELECT GET_LOCK(SHA2(?, 256), ?)", {ColumnType::kInt64}};
// Must hash the name exactly as kGetLock does, or it would name a different lock.
const Statement kReleaseLock{"SELECT RELEASE_LOCK(SHA2(?, 256))", {ColumnType::kInt64}};

}  // namespace

Tx::Tx(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::Tx(Tx&& other) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // Must run before pool_ is replaced, since finish() gives the connection back to the pool it
    // came from.
    if (is_open()) (void)finish("ROLLBACK");
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    locks_ = std::move(other.locks_);
    statements_ = other.statements_;
  }
  return *this;
}

Tx::~Tx() {
  // A destructor cannot report a failure, so the result is dropped; if the rollback fails,
  // finish() does not return the connection to the pool.
  if (is_open()) (void)finish("ROLLBACK");
}

std::expected<Result, base::Error> Tx::query(std::string_view sql,
                                             const std::vector<Value>& params) {
  if (!is_open()) return std::unexpected(not_open());
  // Counted before the call, so a statement that fails counts too.
  ++statements_;
  return conn_->query(sql, params);
}

std::expected<std::uint64_t, base::Error> Tx::exec(std::string_view sql,
                                                   const std::vector<Value>& params) {
  if (!is_open()) return std::unexpected(not_open());
  ++statements_;
  return conn_->exec(sql, params);
}

std::expected<Outcome, base::Error> Tx::run(const Statement& statement,
                                            std::span<const Param> params, RowSink sink) {
  if (!is_open()) return std::unexpected(not_open());
  ++statements_;
  auto r = conn_->run(statement, params, sink);
  // A cluster node that aborts a transaction for a change replicated from another node (which
  // took a row this one had locked) rolls it back at once, and the statement it was in may yet
  // answer as if nothing happened (a locking read with no rows) while the server's status says
  // no transaction is open any more. The statements after it would each commit on their own,
  // past every check this transaction made: the abort is reported as the deadlock it is, so
  // that the change runs again as a whole.
  if (r && !conn_->in_transaction()) {
    return std::unexpected(
        base::Error("the server ended the transaction before its end (a change from another server "
                    "aborted it)",
                    std::error_code(kDeadlock, error_category())));
  }
  return r;
}

std::expected<void, base::Error> Tx::lock_name(std::string_view name,
                                               std::chrono::nanoseconds timeout) {
  if (!is_open()) return std::unexpected(not_open());
  const auto seconds =
      std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(timeout).count());
  std::optional<std::int64_t> got;
  auto read = [&](const RowView& row) {
    if (!row.is_null(0)) got = row.int64(0);
  };
  const std::array<Param, 2> params{name, seconds};
  auto r = conn_->run(kGetLock, params, read);
  if (!r) return std::unexpected(r.error());
  if (!got) return std::unexpected(base::Error("the server could not take the lock"));
  if (*got != 1) {
    // Carries the server's number for a lock wait timeout, so that a caller that runs a
    // transaction again after one does so after this one too.
    return std::unexpected(base::Error(
        fmt::format("timed out waiting for the lock after {} s: another session holds it", seconds),
        std::error_code(kLockWaitTimeout, error_category())));
  }
  locks_.emplace_back(name);
  return {};
}

std::expected<void, base::Error> Tx::commit() {
  if (!is_open()) return std::unexpected(not_open());
  return finish("COMMIT");
}

std::expected<void, base::Error> Tx::rollback() {
  if (!is_open()) return std::unexpected(not_open());
  return finish("ROLLBACK");
}

std::expected<void, base::Error> Tx::finish(std::string_view statement) {
  // Both members are emptied before anything is sent, so a failed COMMIT cannot be followed by a
  // second attempt on the same connection.
  std::unique_ptr<detail::Conn> conn = std::move(conn_);
  std::vector<std::string> locks = std::move(locks_);
  locks_.clear();
  auto r = conn->exec(statement, {});
  if (!r) return std::unexpected(r.error());  // the connection is closed: its state is unknown
  // Released only now, so that the next holder sees what was committed. A connection that
  // cannot release them is closed, which releases them too.
  for (const auto& name : locks) {
    const std::array<Param, 1> params{std::string_view(name)};
    // The transaction has already ended as asked, so a failed release still returns success; conn
    // is destroyed here and does not reach the pool.
    if (!conn->run(kReleaseLock, params, {})) return {};
  }
  pool_->give_back(std::move(conn));
  return {};
}

}  // namespace corvale::mysql
