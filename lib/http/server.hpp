// Server: serves an engine on one listener, a TCP address or a Unix domain socket. The thread
// that calls Serve accepts connections and hands each to the worker that has the fewest (see
// WorkerPool); the worker serves it for its whole life (see Connection). The engine's time
// limits and head memory limit apply to every connection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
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
  // after Shutdown). Temporary accept failures are logged to standard error and retried.
  std::expected<void, base::Error> Serve();
  // Makes Serve return. Safe to call from any thread, also before Serve.
  void Shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// What one accept attempt gave: a connection's descriptor, a failure, or the request to stop.
struct AcceptOutcome {
  int fd = -1;
  std::error_code error;
  bool stop = false;
};

// Whether an accept failure passes (too many open files, no memory or buffers, a connection
// that failed before it was accepted, ...), so accepting should be tried again.
bool IsTemporaryAcceptError(std::error_code ec);

// The accept loop: takes connections from `accept` and hands them to `serve`. After a temporary
// failure it logs "[HTTP] accept: <error>; retrying in <delay>" to `log_fd` and waits with
// `sleep` (5ms at first, doubling up to 1s, back to 5ms after a success); `sleep` returns false
// when the loop must stop. Returns the failure that ended it ("server closed" for a stop).
base::Error RunAcceptLoop(const std::function<AcceptOutcome()>& accept,
                          const std::function<void(int)>& serve,
                          const std::function<bool(std::chrono::milliseconds)>& sleep, int log_fd);

}  // namespace detail
}  // namespace corvale::http
