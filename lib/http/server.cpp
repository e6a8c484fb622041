/*
 * Opens a TCP or Unix listener, serves an engine on it with a pool of worker threads, and turns
 * accept results into values the workers can act on. ListenTcp and ListenUnix build a Server
 * around a bound, non-blocking listener; Serve then starts the workers and blocks its caller on an
 * eventfd. Shutdown and a lasting accept failure both record their reason first and write the
 * eventfd second, so the woken thread finds the reason. The workers are gone before the listener
 * is closed. Engine's RunTcp and RunUnix do the whole sequence in one blocking call.
 */
#include "lib/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/duration.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/worker_pool.hpp"

namespace corvale::http {

using base::UniqueFd;

namespace {

// Call this straight after the failing system call: a later library call, even one made to build
// the message, may overwrite errno.
std::error_code Errno() { return {errno, std::system_category()}; }

std::string PeerAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // An IPv4 client of a dual-stack listener reads as the IPv4 address it is.
      inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&a.sin6_addr) + 12, buf,
                sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
  // Any other family, such as a Unix socket, has no address to show and gives an empty string.
  return {};
}

std::string ErrorText(std::error_code ec) { return ec.message(); }

// Splits "host:port"; the host may be in brackets ("[::1]:80").
std::expected<std::pair<std::string, std::string>, std::string> SplitHostPort(
    std::string_view address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "::1" and "80". Without brackets the split would be ambiguous, so "a:b:80" is refused below.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::unexpected("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected("too many colons in address");
  }
  // Only a decimal port number up to 65535 (a port that the system would take modulo 65536,
  // or a service name, would listen somewhere else than the operator asked for).
  unsigned value = 0;
  // The range is checked after each digit, so value never passes 655359 and cannot overflow. An
  // empty port passes the loop and is returned as it is; ListenTcp turns it into "0".
  for (const char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (c < '0' || c > '9' || value > 65535) {
      return std::unexpected(fmt::format("invalid port {}", base::quote(port)));
    }
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

// Holds the engine by reference, so the engine must outlive the server. Only stopping and the
// eventfd are touched by Shutdown from other threads.
struct Server::Impl {
  const Engine& engine;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd written by Shutdown
  bool unix_socket = false;
  std::string local;
  int port = 0;
  unsigned workers = 1;
  std::atomic<bool> stopping{false};

  explicit Impl(const Engine& e) : engine(e) {
    const unsigned configured = e.worker_threads();
    // The count is settled when the server is made; a later change to the engine's setting or to
    // the usable cores does not reach this server.
    workers = configured != 0 ? configured : detail::UsableCores();
    wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  void Wake() {
    // Adds one to the eventfd's counter. The result can be ignored: a non-blocking write is turned
    // away only when the counter is full, and then the descriptor is readable anyway.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
  }
  // Waits until Wake is called (at once if it was called since the last wait).
  void WaitForWake() {
    pollfd p{wake.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // Reading sets the counter back to zero, so several calls of Wake before this point end a
    // single wait. Without the read the next poll would return at once, for ever.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake.get(), &count, sizeof count);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::string Server::LocalAddress() const { return impl_->local; }
int Server::Port() const { return impl_->port; }
unsigned Server::WorkerCount() const { return impl_->workers; }

void Server::Shutdown() {
  // The flag must be set before the wake: in the other order Serve could wake, see no reason to
  // stop and wait again with no write to come.
  impl_->stopping.store(true);
  impl_->Wake();
}

namespace {

// Binds the socket to `addr` and makes it listen; errors read "<where>: bind: ..." or
// "<where>: listen: ..." with the system's error code kept.
std::expected<void, base::Error> BindAndListen(const UniqueFd& fd, const sockaddr* addr,
                                               socklen_t len, const std::string& where) {
  // The error code is saved before the message is put together, and kept in the Error so that
  // callers can compare it, for instance with address_in_use.
  if (::bind(fd.get(), addr, len) != 0) {
    const auto ec = Errno();
    return std::unexpected(base::Error(where + ": bind: " + ErrorText(ec), ec));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const auto ec = Errno();
    return std::unexpected(base::Error(where + ": listen: " + ErrorText(ec), ec));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Server>, base::Error> Server::ListenTcp(const Engine& engine,
                                                                      std::string_view address) {
  const std::string where = "listen tcp " + std::string(address);
  auto parts = SplitHostPort(address);
  if (!parts) return std::unexpected(base::Error(where + ": " + parts.error()));
  const auto& [host, port] = *parts;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // An empty host asks for the IPv6 wildcard, which also takes IPv4 clients once IPV6_V6ONLY is
  // off below. A missing port becomes "0", for which the system picks a free one.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &found);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // a machine without IPv6
    rc = getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    return std::unexpected(
        base::Error(where + ": lookup " + std::string(address) + ": " + gai_strerror(rc)));
  }
  // Owns the lookup result until the function returns; chosen points into this list and is still
  // read by bind.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  // The first IPv4 entry wins wherever it stands in the list; without one the first entry is used.
  const addrinfo* chosen = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }

  // Non-blocking, because several workers wait on the same listener: one that finds the connection
  // already taken gets EAGAIN instead of hanging in accept.
  UniqueFd fd(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return std::unexpected(base::Error(where + ": socket: " + ErrorText(Errno()), Errno()));
  // SO_REUSEADDR lets a restarted server bind while old connections of the port are still in
  // TIME_WAIT.
  const int on = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (chosen->ai_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (auto r = BindAndListen(fd, chosen->ai_addr, chosen->ai_addrlen, where); !r) {
    return std::unexpected(r.error());
  }
  auto impl = std::make_unique<Impl>(engine);
  // The bound address is read back from the socket, since with port 0 only the system knows which
  // port it chose.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    impl->port = ntohs(a.sin_port);
    impl->local = fmt::format("{}:{}", buf, impl->port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    impl->port = ntohs(a.sin6_port);
    impl->local = fmt::format("[{}]:{}", buf, impl->port);
  }
  impl->listener = std::move(fd);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::expected<std::unique_ptr<Server>, base::Error> Server::ListenUnix(const Engine& engine,
                                                                       std::string_view path) {
  const std::string where = "listen unix " + std::string(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero: with the 108 bytes Linux has here, 107
  // characters fit and 108 are refused. A zero inside would cut the name short. All these cases
  // report EINVAL as bind would.
  if (path.empty() || path.size() >= sizeof addr.sun_path ||
      path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        base::Error(where + ": bind: " + ErrorText({EINVAL, std::system_category()}),
                    std::error_code(EINVAL, std::system_category())));
  }
  // No terminator is copied; addr was zeroed above, so one already follows the path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return std::unexpected(base::Error(where + ": socket: " + ErrorText(Errno()), Errno()));
  if (auto r = BindAndListen(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, where);
      !r) {
    return std::unexpected(r.error());
  }
  auto impl = std::make_unique<Impl>(engine);
  impl->unix_socket = true;
  impl->local = std::string(path);
  impl->listener = std::move(fd);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Every return is an error, "server closed" included. The mutex guards failure, which the accept
// callback fills in while this thread waits.
std::expected<void, base::Error> Server::Serve() {
  Impl& s = *impl_;
  std::mutex mu;
  std::optional<base::Error> failure;
  detail::Listening listening(s.listener.get(), s.unix_socket, STDERR_FILENO, [&](base::Error e) {
    {
      std::lock_guard lock(mu);
      failure = std::move(e);
    }
    s.Wake();
  });
  {
    detail::WorkerPool pool(s.engine, s.workers, listening);
    // The workers accept and serve; this thread waits for a stop or a lasting accept failure.
    while (true) {
      // A wake only prompts a look at the two reasons to stop. A Shutdown that came before Serve
      // has left the eventfd readable, so the first wait ends at once.
      s.WaitForWake();
      std::lock_guard lock(mu);
      if (failure || s.stopping.load()) break;
    }
  }  // the workers stop here; their connections are closed
  // Closed only after the pool is gone, so no worker is left waiting on a descriptor number that
  // the system may give out again.
  s.listener.Reset();
  std::lock_guard lock(mu);
  return std::unexpected(failure ? std::move(*failure) : base::Error("server closed"));
}

namespace detail {

bool IsTemporaryAcceptError(std::error_code ec) {
  // The numbers below mean errno values only in the system category, so a code from another
  // category counts as lasting.
  if (ec.category() != std::system_category()) return false;
  // Linux also reports network errors already pending on the new connection through accept, and
  // EPERM when a firewall rule forbids it. These concern one client, not the listener. Anything
  // not listed, such as EBADF, ends serving.
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The descriptor is a plain int, so the caller has to close it.
Accepted AcceptOne(int listen_fd, bool unix_socket) {
  Accepted out;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  out.fd =
      ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (out.fd < 0) {
    out.error = Errno();
    return out;
  }
  // Turning Nagle's algorithm off sends small answers without waiting for earlier data to be
  // acknowledged. A Unix socket has neither this option nor a peer address.
  if (!unix_socket) {
    const int on = 1;
    ::setsockopt(out.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    out.peer = PeerAddress(ss);
  }
  return out;
}

std::chrono::milliseconds AcceptBackoff::Failed(std::error_code ec) {
  using std::chrono::milliseconds;
  // Gives 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is cut to 1000 and stays there.
  // A zero delay marks a fresh start.
  delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  WriteAll(log_fd_, fmt::format("[HTTP] accept: {}; retrying in {}\n", ec.message(),
                                base::duration_text(delay_)));
  return delay_;
}

}  // namespace detail

std::expected<void, base::Error> Engine::RunTcp(std::string_view address) {
  const std::string addr = address.empty() ? std::string(":80") : std::string(address);
  DebugPrint("Listening and serving HTTP on " + std::string(address));
  auto server = Server::ListenTcp(*this, addr);
  if (!server) {
    DebugPrintError(server.error().message());
    return std::unexpected(server.error());
  }
  // Blocks until serving ends, so the result here is an error even after an orderly shutdown.
  auto result = (*server)->Serve();
  if (!result) DebugPrintError(result.error().message());
  return result;
}

std::expected<void, base::Error> Engine::RunUnix(std::string_view path) {
  DebugPrint("Listening and serving HTTP on unix:/" + std::string(path));
  auto server = Server::ListenUnix(*this, path);
  // Returning here leaves the path untouched: if bind failed because something exists there, that
  // file is not this server's to remove.
  if (!server) {
    DebugPrintError(server.error().message());
    return std::unexpected(server.error());
  }
  // Closing a Unix socket does not remove its file, so it is unlinked once serving has ended; left
  // behind, it would make the next bind to this path fail.
  auto result = (*server)->Serve();
  ::unlink(std::string(path).c_str());
  server->reset();
  if (!result) DebugPrintError(result.error().message());
  return result;
}

}  // namespace corvale::http
