// Internal to lib/mysql: the connections of one DB. It connects when a connection is wanted and
// none is idle, and keeps up to Config::max_idle returned connections idle for the next taker.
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
  explicit Pool(Config cfg) : config_(std::move(cfg)) {}

  const Config& config() const { return config_; }

  struct Taken {
    std::unique_ptr<Conn> conn;
    bool reused = false;  // true: it was idle, and the server may have dropped it meanwhile
  };
  // An idle connection that still looks open (idle ones the server has closed meanwhile are
  // dropped), or a new one. Fails with the connection error, or when the pool is closed.
  std::expected<Taken, base::Error> take();
  // A new connection, never an idle one.
  std::expected<std::unique_ptr<Conn>, base::Error> connect();
  // Gives a connection back: it is kept idle unless it is unfit for the pool (see
  // Conn::unfit_for_pool), the pool is closed or enough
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
