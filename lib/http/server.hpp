// Server: serves an engine on one listener, a TCP address or a Unix domain socket. Every worker
// (see WorkerPool) waits on the listener, and the system hands each new connection to one
// worker that is waiting for work, which keeps it or hands it on to the worker with the fewest
// connections, so that connections spread over the workers; the worker serves a connection for
// its whole life (see Connection). The engine's time limits and head memory limit apply to every
// connection.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/base/error.hpp"

namespace corvale::http {

class Engine;

class Server {
 public:
  // Opens a TCP listener on "host:port" (empty host: every interface; a host name is resolved
  // and its first address used, IPv4 first). Fails with the listener's error.
  static std::expected<std::unique_ptr<Server>, base::Error> ListenTcp(const Engine& engine,
                                                                       std::string_view address);
  // Opens a listener on a Unix domain socket created at `path`, with the process's default
  // permissions. Fails with the listener's error (for instance when the path exists).
  static std::expected<std::unique_ptr<Server>, base::Error> ListenUnix(const Engine& engine,
                                                                        std::string_view path);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address listened on: "ip:port" for TCP ("[ip]:port" for IPv6), the path for Unix.
  std::string LocalAddress() const;
  // The TCP port listened on; 0 for a Unix socket.
  int Port() const;
  // How many threads serve connections.
  unsigned WorkerCount() const;

  // Accepts and serves connections until accepting fails for good or Shutdown is called; then
  // stops the workers (open connections are closed) and returns the failure ("server closed"
  // after Shutdown). Temporary accept failures are logged to standard error and retried after a
  // pause (see AcceptBackoff). The calling thread waits meanwhile.
  std::expected<void, base::Error> Serve();
  // Makes Serve return. Safe to call from any thread, also before Serve.
  void Shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// Whether an accept failure passes (too many open files, no memory or buffers, a connection
// that failed before it was accepted, ...), so accepting should be tried again.
bool IsTemporaryAcceptError(std::error_code ec);

// One connection taken from the listening socket `listen_fd`: its descriptor (non-blocking, and
// with TCP_NODELAY set unless `unix_socket`) and its peer's address (empty on a Unix socket), or
// the failure (EAGAIN when there was nothing to take, for instance because another worker took
// it first).
struct Accepted {
  int fd = -1;
  std::string peer;
  std::error_code error;
};
Accepted AcceptOne(int listen_fd, bool unix_socket);

// The pauses after temporary accept failures: 5ms at first, doubling up to 1s, back to 5ms
// after a success. Each failure is logged as "[HTTP] accept: <error>; retrying in <delay>".
class AcceptBackoff {
 public:
  explicit AcceptBackoff(int log_fd) : log_fd_(log_fd) {}
  // Logs the failure and returns how long to pause before accepting again.
  std::chrono::milliseconds Failed(std::error_code ec);
  // A connection was accepted: the next failure pauses for the shortest time again.
  void Succeeded() { delay_ = std::chrono::milliseconds(0); }

 private:
  int log_fd_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace detail
}  // namespace corvale::http
