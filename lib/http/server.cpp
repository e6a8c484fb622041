#include "lib/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/base/duration.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/response_writer.hpp"

namespace corvale::http {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// After an error answer the connection is drained a little before it closes, so the client
// reads the answer instead of a reset.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::milliseconds(500);

std::error_code Errno() { return {errno, std::system_category()}; }

// An owned descriptor, closed quietly.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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
  return {};
}

std::string ErrorText(std::error_code ec) { return ec.message(); }

// The cores this process may run on: a server started under taskset or in a cpuset gets one
// worker per core it can use, not per core of the machine.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One connection: reads requests, has the engine answer each, writes the answers in order.
class Session : public std::enable_shared_from_this<Session>, public ResponseSink {
 public:
  Session(const Engine& engine, Socket socket, std::string peer)
      : engine_(engine),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        parser_(engine.max_body_size()),
        drain_timer_(socket_.get_executor()) {}

  void Start() { Process(); }

  // Streaming from inside a handler: a blocking write on the worker's thread.
  void Send(std::string_view head, std::string_view body) override {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
    boost::system::error_code ec;
    asio::write(socket_, bufs, ec);
    if (ec) {
      throw std::system_error(std::error_code(ec.value(), std::system_category()),
                              peer_.empty() ? "write response" : "write response to " + peer_);
    }
  }

 private:
  void Process() {
    while (true) {
      const std::string_view pending(in_.data() + pos_, in_.size() - pos_);
      pos_ += parser_.Put(pending);
      switch (parser_.state()) {
        case RequestParser::State::kError:
          WriteErrorAndClose(parser_.error_status());
          return;
        case RequestParser::State::kDone:
          if (Answer(parser_.Take())) continue;  // sent whole: on to the next request
          return;
        case RequestParser::State::kNeedMore:
          break;
      }
      if (parser_.ExpectsContinue() && !continue_sent_) {
        continue_sent_ = true;
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            if (ec) return self->Close();
                            self->Read();
                          });
        return;
      }
      Read();
      return;
    }
  }

  void Read() {
    // Keep unread bytes at the front, so the buffer does not grow with pipelined requests.
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = in_.size();
    // The new room is read into at once, so it is not cleared first.
    in_.resize_and_overwrite(old + kReadChunk, [](char*, std::size_t n) { return n; });
    socket_.async_read_some(
        asio::buffer(in_.data() + old, kReadChunk),
        [self = shared_from_this(), old](boost::system::error_code ec, std::size_t n) {
          self->in_.resize(old + n);
          if (ec) return self->Close();
          self->Process();
        });
  }

  // Answers one request. True when the answer went out whole at once and the connection
  // carries on, so the caller reads the next request; otherwise the write or the close goes
  // on asynchronously.
  bool Answer(Request request) {
    continue_sent_ = false;
    request.remote_addr = peer_;
    ResponseWriter writer(ResponseOptions{request.IsHead(), request.version, request.keep_alive},
                          this);
    // The access-log line is written once the answer is on its way, so the client does not
    // wait for the log.
    detail::LaterWrites later;
    engine_.ServeRequest(request, writer);
    out_ = writer.Finish();
    const bool keep_alive = writer.KeepAlive() && request.keep_alive && !writer.Broken();
    if (writer.Broken()) {
      Close();
      return false;
    }
    // Most answers fit in the socket's buffer: one send, and no trip through the event loop.
    std::size_t sent = 0;
    while (sent < out_.size()) {
      const ssize_t n = ::send(socket_.native_handle(), out_.data() + sent, out_.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        Close();
        return false;
      }
    }
    if (sent == out_.size()) {
      if (keep_alive) return true;
      CloseGracefully();
      return false;
    }
    out_.erase(0, sent);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this(), keep_alive](boost::system::error_code ec, std::size_t) {
          if (ec) return self->Close();
          if (!keep_alive) return self->CloseGracefully();
          self->Process();
        });
    return false;
  }

  void WriteErrorAndClose(int status) {
    const std::string text = fmt::format("{} {}", status, StatusText(status));
    out_ = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Date: {}\r\nConnection: close\r\n\r\n{}",
        text, text.size(), CurrentHttpDate(), text);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->CloseGracefully();
                      });
  }

  // Ends the sending side, then reads (and drops) what the client still sends for a short
  // while, so the last answer is not lost to a reset.
  void CloseGracefully() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    drain_timer_.expires_after(kDrainTime);
    drain_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    Drain();
  }

  void Drain() {
    in_.resize(kReadChunk);
    socket_.async_read_some(
        asio::buffer(in_.data(), kReadChunk),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > kDrainLimit) return self->Close();
          self->Drain();
        });
  }

  void Close() {
    boost::system::error_code ignored;
    drain_timer_.cancel();
    socket_.close(ignored);
  }

  const Engine& engine_;
  Socket socket_;
  std::string peer_;
  RequestParser parser_;
  asio::steady_timer drain_timer_;
  std::string in_;
  std::size_t pos_ = 0;
  std::string out_;
  bool continue_sent_ = false;
  std::size_t drained_ = 0;
};

// After its last piece of work a worker keeps looking for more this long before it sleeps: on
// a busy connection the next request usually comes within it, and waking a sleeping thread
// costs more than the look (most of all on virtual machines). Between looks it yields, so other
// programs on the same core go first; an idle server does not spin.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(25);

// Runs the worker's event loop until it is stopped.
void RunWorker(asio::io_context& ioc) {
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  while (!ioc.stopped()) {
    if (ioc.poll() > 0) {
      last_work = Clock::now();
    } else if (Clock::now() - last_work < kSpinBeforeSleep) {
      ::sched_yield();
    } else {
      ioc.run_one();  // sleeps until there is work
      last_work = Clock::now();
    }
  }
}

struct Worker {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::thread thread;
};

// Splits "host:port"; the host may be in brackets ("[::1]:80").
std::expected<std::pair<std::string, std::string>, std::string> SplitHostPort(
    std::string_view address) {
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
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

struct Server::Impl {
  const Engine& engine;
  Fd listener;
  Fd wake;  // an eventfd written by Shutdown
  bool unix_socket = false;
  std::string local;
  int port = 0;
  unsigned workers = 1;
  std::atomic<bool> stopping{false};

  explicit Impl(const Engine& e) : engine(e) {
    const unsigned configured = e.worker_threads();
    workers = configured != 0 ? configured : UsableCores();
    wake = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  // Waits until the listener is readable or a stop is asked; false for a stop.
  bool WaitReadable(int timeout_ms) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (stopping.load() || (fds[1].revents & POLLIN) != 0) return false;
      return true;
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::string Server::LocalAddress() const { return impl_->local; }
int Server::Port() const { return impl_->port; }
unsigned Server::WorkerCount() const { return impl_->workers; }

void Server::Shutdown() {
  impl_->stopping.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(impl_->wake.get(), &one, sizeof one);
}

namespace {

// Binds the socket to `addr` and makes it listen; errors read "<where>: bind: ..." or
// "<where>: listen: ..." with the system's error code kept.
std::expected<void, base::Error> BindAndListen(const Fd& fd, const sockaddr* addr, socklen_t len,
                                               const std::string& where) {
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
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  const addrinfo* chosen = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }

  Fd fd(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return std::unexpected(base::Error(where + ": socket: " + ErrorText(Errno()), Errno()));
  const int on = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (chosen->ai_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (auto r = BindAndListen(fd, chosen->ai_addr, chosen->ai_addrlen, where); !r) {
    return std::unexpected(r.error());
  }
  auto impl = std::make_unique<Impl>(engine);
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
  if (path.empty() || path.size() >= sizeof addr.sun_path ||
      path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        base::Error(where + ": bind: " + ErrorText({EINVAL, std::system_category()}),
                    std::error_code(EINVAL, std::system_category())));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return std::unexpected(base::Error(where + ": socket: " + ErrorText(Errno()), Errno()));
  if (auto r = BindAndListen(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, where); !r) {
    return std::unexpected(r.error());
  }
  auto impl = std::make_unique<Impl>(engine);
  impl->unix_socket = true;
  impl->local = std::string(path);
  impl->listener = std::move(fd);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::expected<void, base::Error> Server::Serve() {
  Impl& s = *impl_;
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < s.workers; ++i) {
    auto w = std::make_unique<Worker>();
    w->thread = std::thread([ioc = &w->ioc] {
      while (true) {
        try {
          RunWorker(*ioc);
          return;
        } catch (const std::exception& e) {
          // A session failed outside any request; it is gone, the others go on.
          DebugPrintError(fmt::format("connection: {}", e.what()));
        }
      }
    });
    workers.push_back(std::move(w));
  }

  std::size_t next = 0;
  // The peer and address family of the connection just accepted, for serve() below.
  std::string peer_of_last;
  int family_of_last = AF_UNSPEC;
  auto accept = [&]() -> detail::AcceptOutcome {
    while (true) {
      if (!s.WaitReadable(-1)) return {.stop = true};
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(s.listener.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        peer_of_last = s.unix_socket ? std::string() : PeerAddress(ss);
        family_of_last = ss.ss_family;
        return {.fd = fd};
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return {.error = Errno()};
    }
  };
  auto serve = [&](int raw_fd) {
    Fd fd(raw_fd);
    const int fam = s.unix_socket ? AF_UNIX : family_of_last;
    if (fam != AF_UNIX) {
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    Worker& w = *workers[next++ % workers.size()];
    std::string peer = std::move(peer_of_last);
    asio::post(w.ioc, [&engine = s.engine, &ioc = w.ioc, fd = fd.release(), fam,
                       peer = std::move(peer)]() mutable {
      Socket socket(ioc);
      boost::system::error_code ec;
      socket.assign(asio::generic::stream_protocol(fam, fam == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      std::make_shared<Session>(engine, std::move(socket), std::move(peer))->Start();
    });
  };
  auto sleep = [&](std::chrono::milliseconds d) {
    pollfd p{s.wake.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
    return !s.stopping.load();
  };

  base::Error failure = detail::RunAcceptLoop(accept, serve, sleep, STDERR_FILENO);

  for (auto& w : workers) {
    w->guard.reset();
    w->ioc.stop();
  }
  for (auto& w : workers) w->thread.join();
  workers.clear();
  s.listener.Reset();
  return std::unexpected(std::move(failure));
}

namespace detail {

bool IsTemporaryAcceptError(std::error_code ec) {
  if (ec.category() != std::system_category()) return false;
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

base::Error RunAcceptLoop(const std::function<AcceptOutcome()>& accept,
                          const std::function<void(int)>& serve,
                          const std::function<bool(std::chrono::milliseconds)>& sleep, int log_fd) {
  using std::chrono::milliseconds;
  milliseconds delay{0};
  while (true) {
    const AcceptOutcome got = accept();
    if (got.stop) return base::Error("server closed");
    if (got.error) {
      if (!IsTemporaryAcceptError(got.error)) {
        return base::Error("accept: " + got.error.message(), got.error);
      }
      delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
      WriteAll(log_fd, fmt::format("[HTTP] accept: {}; retrying in {}\n", got.error.message(),
                                   base::duration_text(delay)));
      if (!sleep(delay)) return base::Error("server closed");
      continue;
    }
    delay = milliseconds(0);
    serve(got.fd);
  }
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
  auto result = (*server)->Serve();
  if (!result) DebugPrintError(result.error().message());
  return result;
}

std::expected<void, base::Error> Engine::RunUnix(std::string_view path) {
  DebugPrint("Listening and serving HTTP on unix:/" + std::string(path));
  auto server = Server::ListenUnix(*this, path);
  if (!server) {
    DebugPrintError(server.error().message());
    return std::unexpected(server.error());
  }
  auto result = (*server)->Serve();
  ::unlink(std::string(path).c_str());
  server->reset();
  if (!result) DebugPrintError(result.error().message());
  return result;
}

}  // namespace corvale::http
