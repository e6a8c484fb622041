// Test support: a server running an engine on a thread of its own for the length of a test,
// raw connections to it, a reader of HTTP responses, and capture of what a file descriptor
// receives (the access log, the recovery log).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/engine.hpp"
#include "lib/http/headers.hpp"
#include "lib/http/server.hpp"

namespace corvale::http::testing {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// A client connection speaking raw bytes.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  ~Connection();
  void Send(std::string_view bytes);
  // Reads one response; nothing when the connection ends first. `head` marks the answer to a
  // HEAD request (no body whatever the headers say).
  std::optional<RawResponse> Read(bool head = false);
  // Everything until the server closes the connection.
  std::string ReadToEnd();
  // Reads and drops up to `at_most` bytes; how many (0 when the connection has ended or
  // nothing came within five seconds).
  std::size_t ReadSome(std::size_t at_most);
  // Whether the server has closed the connection (reads end of file within a second).
  bool ClosedByServer();
  // Whether something from the server (bytes or the end) is there to read within `wait_ms`;
  // reads nothing.
  bool Readable(int wait_ms);
  // Closes with a reset instead of an orderly end.
  void Reset();

 private:
  bool Fill();
  int fd_;
  std::string buf_;
};

class TestServer {
 public:
  // Serves `engine` on 127.0.0.1 with a port picked by the system.
  static std::unique_ptr<TestServer> Tcp(const Engine& engine);
  // Serves `engine` on a Unix socket at `path`.
  static std::unique_ptr<TestServer> Unix(const Engine& engine, const std::string& path);
  ~TestServer();

  // A new connection; `receive_buffer` > 0 sets its receive buffer (a client that reads slowly).
  Connection Connect(int receive_buffer = 0);
  // Sends `request` on a fresh connection and reads one response.
  RawResponse RoundTrip(std::string_view request, bool head = false);
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::string unix_path_;
  std::thread thread_;
};

// Collects what is written to a pipe; fd() is the end to hand to a logger.
class Capture {
 public:
  Capture();
  ~Capture();
  int fd() const { return write_fd_; }
  // What arrived so far.
  std::string Take();
  // Waits (up to five seconds) until what arrived contains `text`, then returns all of it.
  std::string WaitFor(std::string_view text);
  // The same, until at least `lines` line feeds have arrived.
  std::string WaitForLines(std::size_t lines);

 private:
  std::string WaitUntil(const std::function<bool(const std::string&)>& done);
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string seen_;
};

// A fresh, empty directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to `relative` (creating parent directories).
  void Write(const std::string& relative, std::string_view content) const;
  void MakeDir(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace corvale::http::testing
