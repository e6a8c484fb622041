/*
 * Gives tests a live server on its own thread, raw sockets to reach it, a pipe that collects log
 * output and a scratch directory. A test starts the server over TCP or a Unix socket, connects,
 * sends request bytes unchanged and gets the reply parsed. Replies pass through a buffer in the
 * connection: Fill appends what the socket delivers and the readers take from the front, so bytes
 * past one response wait for the next call. Reading a reply gives up after five seconds of
 * silence, so a stuck server shows as a missing or partial result.
 */
#include "lib/http/test_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvale::http::testing {

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error, and so an exception, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// False covers a timeout, the end of the stream and an error alike; callers cannot tell them
// apart.
bool Connection::Fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> Connection::Read(bool head) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  RawResponse r;
  // This view and those cut from it point into buf_, so buf_ must not change until the head is
  // parsed.
  std::string_view h(buf_.data(), end);
  const auto line_end = h.find("\r\n");
  const std::string_view status_line = h.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK" the status digits sit at offsets 9 to 11, hence the minimum length of 12.
  std::from_chars(status_line.data() + 9, status_line.data() + 12, r.status);
  std::string_view rest = line_end == std::string_view::npos ? "" : h.substr(line_end + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(line.substr(0, colon), value);
    // The view stops before the blank line, so the last header has no line break after it.
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }
  buf_.erase(0, end + 4);
  // These responses end at the blank line even if they carry a Content-Length; waiting for a body
  // would only time out.
  const bool no_body = head || r.status < 200 || r.status == 204 || r.status == 304;
  if (no_body) return r;
  if (EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
    while (true) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      const std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      // Size line, line break, data, line break: for "5\r\nhello\r\n" le is 1 and 1 + 2 + 5 + 2 =
      // 10 bytes are needed.
      while (buf_.size() < le + 2 + size + 2) {
        if (!Fill()) return std::nullopt;
      }
      r.body.append(buf_, le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      // The erase above has already taken the blank line after the zero chunk, so buf_ starts at
      // the next response.
      if (size == 0) break;
    }
    return r;
  }
  const std::string_view cl = r.headers.Get("Content-Length");
  // With no length given, the body is whatever arrives until Fill fails.
  if (cl.empty()) {
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }
  const std::size_t length = std::stoul(std::string(cl));
  while (buf_.size() < length) {
    if (!Fill()) return std::nullopt;
  }
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

std::size_t Connection::ReadSome(std::size_t at_most) {
  // The socket is read only when nothing is buffered. One Fill may pull in up to 65536 bytes
  // however small `at_most` is; the rest stays in buf_.
  if (buf_.empty() && !Fill()) return 0;
  const std::size_t n = std::min(at_most, buf_.size());
  buf_.erase(0, n);
  return n;
}

std::string Connection::ReadToEnd() {
  while (Fill()) {
  }
  return std::exchange(buf_, {});
}

// Looks at the socket, not at buf_, and drops any bytes it receives, so read expected responses
// first.
bool Connection::ClosedByServer() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return false;
  char tmp[4096];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Connection::Readable(int wait_ms) {
  if (!buf_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0;
}

void Connection::Reset() {
  // Lingering for zero seconds makes close discard unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<TestServer> TestServer::Tcp(const Engine& engine) {
  auto s = std::make_unique<TestServer>();
  auto server = Server::ListenTcp(engine, "127.0.0.1:0");
  if (!server) throw std::runtime_error(server.error().message());
  s->server_ = std::move(*server);
  // The thread holds a plain pointer to the server, so the destructor must join it before server_
  // goes.
  s->thread_ = std::thread([srv = s->server_.get()] { (void)srv->Serve(); });
  return s;
}

std::unique_ptr<TestServer> TestServer::Unix(const Engine& engine, const std::string& path) {
  auto s = std::make_unique<TestServer>();
  auto server = Server::ListenUnix(engine, path);
  if (!server) throw std::runtime_error(server.error().message());
  s->server_ = std::move(*server);
  // A non-empty path also makes Connect use the Unix socket and the destructor remove the file.
  s->unix_path_ = path;
  s->thread_ = std::thread([srv = s->server_.get()] { (void)srv->Serve(); });
  return s;
}

TestServer::~TestServer() {
  server_->Shutdown();
  thread_.join();
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

Connection TestServer::Connect(int receive_buffer) {
  if (!unix_path_.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, unix_path_.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
    return Connection(fd);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    // Set before connecting, so the window the server sees is small from the start.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect failed");
  }
  return Connection(fd);
}

RawResponse TestServer::RoundTrip(std::string_view request, bool head) {
  Connection c = Connect();
  c.Send(request);
  auto r = c.Read(head);
  if (!r) throw std::runtime_error("no response to: " + std::string(request));
  return *r;
}

Capture::Capture() {
  int fds[2];
  // Non-blocking, so that Take stops once the pipe is empty instead of waiting for more.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ::fcntl(read_fd_, F_SETPIPE_SZ, 1 << 20);
}

Capture::~Capture() {
  ::close(read_fd_);
  ::close(write_fd_);
}

std::string Capture::Take() {
  char buf[65536];
  ssize_t n;
  while ((n = ::read(read_fd_, buf, sizeof buf)) > 0)
    seen_.append(buf, static_cast<std::size_t>(n));
  return std::exchange(seen_, {});
}

std::string Capture::WaitFor(std::string_view text) {
  return WaitUntil([text](const std::string& all) { return all.find(text) != std::string::npos; });
}

std::string Capture::WaitForLines(std::size_t lines) {
  return WaitUntil([lines](const std::string& all) {
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) >= lines;
  });
}

// On timeout it returns what has arrived with no sign of failure, so callers must check the text.
// The test runs on everything gathered so far, so a match may span two reads.
std::string Capture::WaitUntil(const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string all;
  while (true) {
    all += Take();
    if (done(all) || std::chrono::steady_clock::now() > deadline) return all;
    pollfd p{read_fd_, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvale-http-XXXXXX").string();
  // mkdtemp fills in the X's in place, leaving the real path in tmpl.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& relative, std::string_view content) const {
  const auto p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the content is flushed before
  // returning.
  std::ofstream(p, std::ios::binary) << content;
}

void TempDir::MakeDir(const std::string& relative) const {
  std::filesystem::create_directories(std::filesystem::path(path_) / relative);
}

}  // namespace corvale::http::testing
