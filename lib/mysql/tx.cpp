#include "lib/mysql/tx.hpp"

#include <utility>

#include "lib/mysql/conn.hpp"
#include "lib/mysql/pool.hpp"

namespace corvale::mysql {
namespace {

base::Error not_open() {
  return base::Error("the transaction has already been committed or rolled back");
}

}  // namespace

Tx::Tx(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::Tx(Tx&& other) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (is_open()) (void)finish("ROLLBACK");
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Tx::~Tx() {
  if (is_open()) (void)finish("ROLLBACK");
}

std::expected<Result, base::Error> Tx::query(std::string_view sql,
                                             const std::vector<Value>& params) {
  if (!is_open()) return std::unexpected(not_open());
  return conn_->query(sql, params);
}

std::expected<std::uint64_t, base::Error> Tx::exec(std::string_view sql,
                                                   const std::vector<Value>& params) {
  if (!is_open()) return std::unexpected(not_open());
  return conn_->exec(sql, params);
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
  std::unique_ptr<detail::Conn> conn = std::move(conn_);
  auto r = conn->exec(statement, {});
  if (!r) return std::unexpected(r.error());  // the connection is closed: its state is unknown
  pool_->give_back(std::move(conn));
  return {};
}

}  // namespace corvale::mysql
