// Internal to lib/mysql: the connections of one DB. It connects when a connection is wanted and
// none is idle, and keeps a few returned connections idle for the next taker.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/mysql/conn.hpp"
#include "lib/mysql/dsn.hpp"

namespace corvale::mysql::detail {

class Pool {
 public:
  // Idle connections kept beyond this number are closed.
  static constexpr std::size_t kMaxIdle = 2;

  explicit Pool(Config cfg) : config_(std::move(cfg)) {}

  const Config& config() const { return config_; }

  struct Taken {
    std::unique_ptr<Conn> conn;
    bool reused = false;  // true: it was idle, and the server may have dropped it meanwhile
  };
  // An idle connection, or a new one. Fails with the connection error, or when the pool is
  // closed.
  std::expected<Taken, base::Error> take();
  // Gives a connection back: it is kept idle unless it is broken, the pool is closed or enough
  // are idle already, in which case it is closed.
  void give_back(std::unique_ptr<Conn> conn);
  // Closes the idle connections; connections taken are closed when they are given back.
  void close();

 private:
  const Config config_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

}  // namespace corvale::mysql::detail
