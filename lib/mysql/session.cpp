#include "lib/mysql/session.hpp"

#include <utility>

#include "lib/mysql/conn.hpp"
#include "lib/mysql/pool.hpp"

namespace corvale::mysql {

Session::Session(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Conn> conn,
                 bool reused)
    : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}

Session::Session(Session&& other) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (conn_) pool_->give_back(std::move(conn_));
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    reused_ = other.reused_;
    first_ = other.first_;
  }
  return *this;
}

Session::~Session() {
  if (conn_) pool_->give_back(std::move(conn_));
}

std::expected<Outcome, base::Error> Session::run(const Statement& statement,
                                                 std::span<const Param> params, RowSink sink) {
  if (!conn_) return std::unexpected(base::Error("the session has no connection"));
  const bool first = first_;
  first_ = false;
  auto out = conn_->run(statement, params, sink);
  if (out || !first || !reused_ || !statement.idempotent || !conn_->broken()) return out;
  // The idle connection had been dropped although its socket looked open (the server went
  // away without closing it): nothing has happened on it, so a new one can be tried once.
  auto fresh = pool_->connect();
  if (!fresh) return std::unexpected(fresh.error());
  conn_ = std::move(*fresh);
  reused_ = false;
  return conn_->run(statement, params, sink);
}

}  // namespace corvale::mysql
