#include "lib/mysql/pool.hpp"

#include <utility>

namespace corvale::mysql::detail {

std::expected<Pool::Taken, base::Error> Pool::take() {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(base::Error("the database is closed"));
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Checked outside the lock; a dead one is closed as `conn` goes out of scope.
    if (conn->alive()) return Taken{std::move(conn), true};
  }
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  return Taken{std::move(*conn), false};
}

std::expected<std::unique_ptr<Conn>, base::Error> Pool::connect() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(base::Error("the database is closed"));
  }
  // Connecting takes a round trip or a timeout; other takers need not wait for it.
  return Conn::connect(config_);
}

void Pool::give_back(std::unique_ptr<Conn> conn) {
  if (!conn || conn->unfit_for_pool()) return;
  std::unique_ptr<Conn> surplus;  // declared first, so it is closed after the lock is released
  std::lock_guard lock(mutex_);
  if (closed_ || idle_.size() >= config_.max_idle) {
    surplus = std::move(conn);
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
  }
}

}  // namespace corvale::mysql::detail
