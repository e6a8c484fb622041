/*
 * Runs the recovery inside a real engine over TCP and reads what it wrote to a captured
 * descriptor. Failing sets up the routes and both logs; a test then sends a request, waits for the
 * colour reset that ends a record, and compares the text. The last test needs no server and calls
 * DumpRequest directly. The mode is set outside the fixture, so the server tests choose it before
 * they build one.
 */
#include "lib/http/recovery.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "lib/http/access_log.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/failure.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/test_client.hpp"

namespace corvale::http {
namespace {

using testing::Capture;
using testing::TestServer;

// An engine with a logger, the recovery and three routes: two that fail in different ways and one
// that works. The captures are declared before the engine, so they are destroyed after it and
// their descriptors outlast it.
struct Failing {
  Capture log, errors;
  std::unique_ptr<Engine> engine = Engine::New();
  Failing() {
    // Added before the recovery, so it runs outside it and logs the status the recovery has set.
    engine->Use(Logger({log.fd(), ColorMode::kNever}));
    engine->Use(Recovery({errors.fd()}));
    engine->GET("/throw", Handler{"t", [](Context&) { throw std::runtime_error("it broke"); }});
    engine->GET("/raise", Handler{"r", [](Context&) { Raise(base::Error("raised here")); }});
    engine->GET("/ok", Handler{"ok", [](Context& c) { c.String(200, "fine"); }});
  }
};

// Holds credentials under names in both cases, and a control character (U+009B) in UTF-8. The
// literal is split after "\x9b" because the "b" that follows is a hex digit and would join the
// escape.
const std::string kRequest =
    "GET /throw HTTP/1.1\r\nHost: t\r\nAuthorization: Basic c2VjcmV0\r\n"
    "authorization: Bearer lower\r\nCookie: session=c2Vzc2lvbg\r\nX-Note: a\xc2\x9b"
    "b\r\n\r\n";

TEST(Recovery, Answers500AndLogsOneRedRecord) {
  SetMode(Mode::kRelease);
  Failing f;
  auto server = TestServer::Tcp(*f.engine);
  const auto r = server->RoundTrip(kRequest);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  const std::string record = f.errors.WaitFor("\x1b[0m\n");
  // Two times appear: one from the record's start and one from the "[Recovery]" line, in another
  // layout. At least one stack frame must follow the text.
  const std::regex layout(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
      "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\nit broke\n"
      "(.+ \\(0x[0-9a-f]+\\)\n\t.*\n)+\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(record, layout)) << record;
  EXPECT_EQ(record.find("Authorization"), std::string::npos);  // no dump in release mode
  EXPECT_NE(f.log.WaitFor("| 500 |").find("| 500 |"), std::string::npos);
  // The server goes on.
  EXPECT_EQ(server->RoundTrip("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n").body, "fine");
}

TEST(Recovery, DumpsTheRequestInDebugModeWithCredentialsHidden) {
  SetMode(Mode::kDebug);
  Failing f;
  auto server = TestServer::Tcp(*f.engine);
  SetMode(Mode::kDebug);
  EXPECT_EQ(server->RoundTrip(kRequest).status, 500);
  const std::string record = f.errors.WaitFor("\x1b[0m\n");
  SetMode(Mode::kRelease);
  const std::string dump =
      "GET /throw HTTP/1.1\r\nHost: t\r\nAuthorization: *\r\nauthorization: *\r\n"
      "Cookie: *\r\nX-Note: a\\u009bb\r\n\r\n";
  // The dump ends with its own empty line, and the recovery adds one more line feed before the
  // failure text.
  EXPECT_NE(record.find(" panic recovered:\n" + dump + "\nit broke\n"), std::string::npos)
      << record;
  // The secrets are searched for in the whole record, so a leak outside the dump would show too.
  EXPECT_EQ(record.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(record.find("lower"), std::string::npos);
  EXPECT_EQ(record.find("c2Vzc2lvbg"), std::string::npos);
}

TEST(Recovery, ShowsWhereARequestErrorWasRaised) {
  SetMode(Mode::kRelease);
  Failing f;
  auto server = TestServer::Tcp(*f.engine);
  EXPECT_EQ(server->RoundTrip("GET /raise HTTP/1.1\r\nHost: t\r\n\r\n").status, 500);
  const std::string record = f.errors.WaitFor("\x1b[0m\n");
  EXPECT_NE(record.find("panic recovered:\nraised here\n"), std::string::npos) << record;
  // The first frame is the handler that raised it, with its source line.
  EXPECT_NE(record.find("recovery_test.cpp:"), std::string::npos) << record;
  // The trace quotes source text, so the "/raise" handler in Failing must keep this spelling on
  // its line.
  EXPECT_NE(record.find("Raise(base::Error(\"raised here\"))"), std::string::npos) << record;
}

// The order matters: the handler is held back until the client has reset the connection, so its
// writes are sure to come after the reset.
TEST(Recovery, RecordsABrokenConnectionWithoutAnswering) {
  SetMode(Mode::kRelease);
  Failing f;
  // Shared with the server's thread, hence atomic. It is declared before the server, so it
  // outlives the handler that refers to it.
  std::atomic<bool> go{false};
  f.engine->GET("/big", Handler{"big", [&go](Context& c) {
                                  while (!go.load())
                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  // Far more than the connection can hold, so writing meets the
                                  // reset.
                                  const std::string block(1 << 20, 'x');
                                  // 64 blocks of 1 MiB make 64 MiB.
                                  for (int i = 0; i < 64; ++i) c.writer().Write(block);
                                }});
  auto server = TestServer::Tcp(*f.engine);
  auto conn = server->Connect();
  conn.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // Gives the request time to reach the handler before the connection is reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  conn.Reset();
  go = true;
  const std::string record = f.errors.WaitFor("\x1b[0m\n");
  // Which of the two errors a write meets depends on timing, so both are accepted. No "[Recovery]"
  // line or stack belongs in this record.
  const std::regex layout(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d write response to 127\\.0\\.0\\.1: "
      "(Broken pipe|Connection reset by peer)\nGET /big HTTP/1\\.1\r\nHost: t\r\n\r\n\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(record, layout)) << record;
  const std::string log = f.log.WaitFor("Error #01");
  // The status stays 200 because the recovery sets none for a broken connection; the failure shows
  // up as a recorded error instead.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\| 200 \\|.*\"/big\"\nError #01: write response to 127\\.0\\.0\\.1: "
                      "(Broken pipe|Connection reset by peer)\n")))
      << log;
  EXPECT_EQ(server->RoundTrip("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n").body, "fine");
}

TEST(Recovery, DumpKeepsTheHeadAsReceivedAndHidesSecrets) {
  // Names match whole and in any case: "COOKIE" is hidden, but "Cookies" and "X-Cookie" are kept.
  // A hidden field gets ": *" even when no space followed its colon.
  const struct {
    std::string line, dumped;
  } cases[] = {
      {"Authorization:x", "Authorization: *"},
      {"AuthorizationX: keep", "AuthorizationX: keep"},
      {"Proxy-Authorization: Basic c2VjcmV0", "Proxy-Authorization: *"},
      {"Cookie: session=s3cr3t; theme=dark", "Cookie: *"},
      {"cookie: session=s3cr3t", "cookie: *"},
      {"COOKIE:session=s3cr3t", "COOKIE: *"},
      {"Cookies: keep", "Cookies: keep"},
      {"X-Cookie: keep", "X-Cookie: keep"},
      {"Set-Cookie-Note: keep", "Set-Cookie-Note: keep"},
  };
  for (const auto& c : cases) {
    Request r;
    // The raw head is the one field DumpRequest reads, so the rest of the request stays at its
    // defaults.
    r.raw_head = "GET /x HTTP/1.1\r\nHost: h\r\n" + c.line + "\r\n\r\n";
    EXPECT_EQ(DumpRequest(r), "GET /x HTTP/1.1\r\nHost: h\r\n" + c.dumped + "\r\n\r\n") << c.line;
  }
}

}  // namespace
}  // namespace corvale::http
