#include "lib/mysql/pool.hpp"

#include <utility>

namespace corvale::mysql::detail {

std::expected<Pool::Taken, base::Error> Pool::take() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(base::Error("the database is closed"));
    if (!idle_.empty()) {
      Taken t{std::move(idle_.back()), true};
      idle_.pop_back();
      return t;
    }
  }
  // Connecting takes a round trip or a timeout; other takers need not wait for it.
  auto conn = Conn::connect(config_);
  if (!conn) return std::unexpected(conn.error());
  return Taken{std::move(*conn), false};
}

void Pool::give_back(std::unique_ptr<Conn> conn) {
  if (!conn || conn->broken()) return;
  std::unique_ptr<Conn> surplus;  // declared first, so it is closed after the lock is released
  std::lock_guard lock(mutex_);
  if (closed_ || idle_.size() >= kMaxIdle) {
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
