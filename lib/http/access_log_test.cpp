/*
 * Checks the access log from two sides: the exact bytes of one formatted line, and the lines a
 * running engine writes to a descriptor. The formatting tests fill LogParams by hand through
 * Params and compare whole strings, so a change of column width, colour or escaping fails there.
 * The other two attach Logger as middleware, send a raw request through a TestServer and read the
 * log back, one from a pseudo-terminal and one from a Capture.
 */
#include "lib/http/access_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <regex>

#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/test_client.hpp"

namespace corvale::http {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::TempDir;
using testing::TestServer;

LogParams Params(int status, std::string method, std::string path) {
  LogParams p;
  p.time = std::chrono::system_clock::now();
  p.status = status;
  // 1234567 ns is 1.234567 ms: ten characters, so the 13-column latency field puts three blanks in
  // front of it.
  p.latency = 1234567ns;
  p.client_ip = "127.0.0.1";
  p.method = std::move(method);
  p.path = std::move(path);
  return p;
}

TEST(AccessLog, LaysOutTheLineWithoutColours) {
  LogParams p = Params(200, "GET", "/");
  // The expected text takes its time from the same p.time, so the result does not depend on when
  // the test runs.
  const std::string time = LogTime(p.time);
  EXPECT_EQ(FormatLogLine(p, false),
            "[HTTP] " + time + " | 200 |    1.234567ms |       127.0.0.1 | GET      \"/\"\n");
  p.latency = 12500ns;  // the micro sign counts as one column
  p.client_ip = "";
  p.method = "OPTIONS";
  // The quotes, backslash, newline and ESC byte must come out as visible escapes, so a requested
  // path can neither break the line nor send control codes to a terminal.
  p.path = "/a \"b\"\\\n\x1b";
  p.errors = ErrorsText({base::Error("one"), base::Error("two\r\nthree")});
  EXPECT_EQ(FormatLogLine(p, false),
            "[HTTP] " + time +
                " | 200 |        12.5\xc2\xb5s |                 | OPTIONS  "
                "\"/a \\\"b\\\"\\\\\\n\\x1b\"\nError #01: one\nError #02: two\\r\\nthree\n");
}

TEST(AccessLog, ColoursStatusAndMethod) {
  // 299 shares the colour of 200, 101 gets the colour of 500, and the unknown method BREW gets the
  // bare reset code.
  const struct {
    int status;
    std::string method, status_color, method_color;
  } cases[] = {
      {200, "GET", "\x1b[97;42m", "\x1b[97;44m"},     {299, "POST", "\x1b[97;42m", "\x1b[97;46m"},
      {301, "PUT", "\x1b[90;47m", "\x1b[90;43m"},     {404, "DELETE", "\x1b[90;43m", "\x1b[97;41m"},
      {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},   {101, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},
      {200, "OPTIONS", "\x1b[97;42m", "\x1b[90;47m"}, {200, "BREW", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    const LogParams p = Params(c.status, c.method, "/x");
    // The method is padded to seven columns inside its colour, so "GET" and "OPTIONS" give blocks
    // of equal width.
    const std::string expected = fmt::format(
        "[HTTP] {} |{} {} \x1b[0m|    1.234567ms |       127.0.0.1 |{} {:<7} \x1b[0m \"/x\"\n",
        LogTime(p.time), c.status_color, c.status, c.method_color, c.method);
    EXPECT_EQ(FormatLogLine(p, true), expected) << c.status << " " << c.method;
  }
}

TEST(AccessLog, UsesColoursOnlyOnATerminalThatIsNotDumb) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Capture pipe;
  const char* saved = std::getenv("TERM");
  // Later setenv calls may overwrite the text getenv points to, so it is copied; `saved` then only
  // tells whether TERM was set.
  const std::string old = saved ? saved : "";
  ::setenv("TERM", "xterm", 1);
  EXPECT_TRUE(ColorsWanted(slave));
  EXPECT_FALSE(ColorsWanted(pipe.fd()));
  ::setenv("TERM", "dumb", 1);
  EXPECT_FALSE(ColorsWanted(slave));

  // The choice is made once, when the logger is made.
  ::setenv("TERM", "xterm", 1);
  SetMode(Mode::kRelease);
  auto engine = Engine::New();
  engine->Use(Logger({slave, ColorMode::kAuto}));
  engine->GET("/", Handler{"h", [](Context& c) { c.String(200, "x"); }});
  ::setenv("TERM", "dumb", 1);
  auto server = TestServer::Tcp(*engine);
  server->RoundTrip("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  char buf[512];
  // Reading the master side blocks until something was written to the slave side, so no separate
  // wait for the log line is needed.
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("|\x1b[97;42m 200 \x1b[0m|"),
            std::string::npos);
  if (saved)
    ::setenv("TERM", old.c_str(), 1);
  else
    ::unsetenv("TERM");
  server.reset();  // its threads are done with the terminal before it closes
  ::close(master);
  ::close(slave);
}

TEST(AccessLog, WritesOneLinePerRequestWithPeerAndQuery) {
  Capture log;
  SetMode(Mode::kRelease);
  auto engine = Engine::New();
  engine->Use(Logger({log.fd(), ColorMode::kNever}));
  engine->GET("/", Handler{"h", [](Context& c) { c.String(200, "x"); }});
  auto tcp = TestServer::Tcp(*engine);
  tcp->RoundTrip("GET /?a=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  // Time and latency differ from run to run and are matched by shape. regex_match must cover the
  // whole text, so a second line would fail the test too.
  const std::regex line(
      "\\[HTTP\\] \\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d \\| 200 \\| ( "
      "*[0-9.]+(ns|\xc2\xb5s|ms|s)) \\|"
      "       127.0.0.1 \\| GET      \"/\\?a=1\"\n");
  const std::string tcp_log = log.WaitFor("\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(tcp_log, m, line)) << tcp_log;
  // The latency column is 13 characters wide (the micro sign is one character).
  const std::string latency = m[1];
  // size() counts bytes and the micro sign takes two in UTF-8, so a column holding it is 14 bytes
  // long and one is taken off.
  EXPECT_EQ(latency.size() - (latency.find("\xc2\xb5") != std::string::npos ? 1 : 0), 13u)
      << tcp_log;

  TempDir dir;
  auto unix_server = TestServer::Unix(*engine, dir.path() + "/s.sock");
  unix_server->RoundTrip("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string unix_log = log.WaitFor("\"/nothing\"\n");
  EXPECT_NE(unix_log.find(" |                 | GET      \"/nothing\"\n"), std::string::npos)
      << unix_log;
  // No route matches this path, yet it is logged: the engine sets 404 and then runs the
  // middleware.
  EXPECT_NE(unix_log.find("| 404 |"), std::string::npos) << unix_log;
}

}  // namespace
}  // namespace corvale::http
