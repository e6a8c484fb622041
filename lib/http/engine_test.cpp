/*
 * Runs an Engine behind a TestServer and checks the answers a client reads back, down to headers,
 * connection handling and log lines. The HTTP tests register their routes first and start the
 * server afterwards, because an engine may only be read while it serves. Site supplies the usual
 * engine, with its access log and recovery output going to captures that the tests inspect. The
 * debug mode is shared by the whole process, so a test that switches it on returns to release mode
 * before it ends.
 */
#include "lib/http/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "lib/http/access_log.hpp"
#include "lib/http/failure.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/recovery.hpp"
#include "lib/http/test_client.hpp"

namespace corvale::http {
namespace {

using testing::Capture;
using testing::TempDir;
using testing::TestServer;

// The closure owns a copy of the body, so the handler can answer any number of requests with it.
// The name matters only to the route line of debug mode.
Handler Text(std::string name, std::string body) {
  return Handler{std::move(name), [body](Context& c) { c.String(200, body); }};
}

// An engine as the application builds it: access log and recovery in front of every route,
// both writing into captures.
struct Site {
  // The captures and the directory are declared before the engine, so they are destroyed after it:
  // the middleware holds descriptors of the captures, and the static route serves from the
  // directory.
  Capture log, errors;
  TempDir dir;
  std::unique_ptr<Engine> engine = Engine::New();

  // The order counts. Release mode comes first so that registering routes prints nothing, and Use
  // comes before the routes because middleware covers only the routes registered after it.
  Site() {
    SetMode(Mode::kRelease);
    engine->Use(Logger({log.fd(), ColorMode::kNever}));
    engine->Use(Recovery({errors.fd()}));
    dir.Write("app.css", "body{}");
    // A directory name with a space and a line break: the last row of the routing table asks for
    // it without its trailing slash and expects both escaped in Location.
    dir.MakeDir("we ird\r\nX");
    engine->Static("/assets/", dir.path());
    engine->GET("/", Text("index", "index page"));
    engine->POST("/form/", Text("form", "form"));
    // The catch-all value keeps its leading slash and arrives decoded: "/files/a%2Fb%20c" answers
    // "/a/b c", and "/files/" answers "/".
    engine->GET("/files/*path",
                Handler{"files", [](Context& c) { c.String(200, c.Param("path")); }});
    // CONNECT has no shorthand method, hence the direct Handle call. The route ends in a slash so
    // that a request for "/tunnel" can show that CONNECT gets a 404 where GET would be redirected.
    engine->Handle("CONNECT", "/tunnel/", Text("tunnel", "tunnel"));
  }
};

TEST(Engine, RoutesRedirectsAndNotFound) {
  Site site;
  auto server = TestServer::Tcp(*site.engine);
  const struct {
    // Holds no final line break: the loop appends "\r\nHost: t\r\n\r\n", which ends the last line
    // given here and then the head.
    std::string request;  // request line and extra header lines
    // A trailing-slash redirect is 301 for GET and 307 for other methods, as 307 obliges the
    // client to repeat the same method and body.
    int status;
    // The X-Forwarded-Prefix rows show what is left of a prefix in Location. "/x%0d%0aSet-Cookie"
    // loses its percent signs and becomes "/x0d0aSet-Cookie", the ".." in the row ending in
    // "/../c" removes the segment before it, and a leading double slash shrinks to one, so that
    // Location remains a path and does not name another host.
    std::string location;  // expected Location, when the answer redirects
    std::string body;      // expected body ("-" for: not checked)
    // The router's own redirects bypass the middleware and leave no log line. The redirect in the
    // last row is logged because it comes from the file handler, inside the route's chain.
    bool logged;
  } cases[] = {
      {"GET / HTTP/1.1", 200, "", "index page", true},
      {"GET /?a=1 HTTP/1.1", 200, "", "index page", true},
      {"POST / HTTP/1.1", 404, "", "404 page not found", true},
      {"GET /nothing HTTP/1.1", 404, "", "404 page not found", true},
      {"GET /assets HTTP/1.1", 301, "/assets/", "-", false},
      {"HEAD /assets HTTP/1.1", 307, "/assets/", "", false},
      {"POST /assets HTTP/1.1", 404, "", "404 page not found", true},
      {"GET /assets?x=1&y HTTP/1.1", 301, "/assets/?x=1&y", "-", false},
      {"GET /assets HTTP/1.1\r\nX-Forwarded-Prefix: /api", 301, "/api/assets/", "-", false},
      {"GET /assets HTTP/1.1\r\nX-Forwarded-Prefix: /api/", 301, "/api/assets/", "-", false},
      {"GET /assets HTTP/1.1\r\nX-Forwarded-Prefix: .", 301, "/assets/", "-", false},
      {"GET /assets HTTP/1.1\r\nX-Forwarded-Prefix: //evil.example", 301, "/evil.example/assets/",
       "-", false},
      {"GET /assets HTTP/1.1\r\nX-Forwarded-Prefix: /a\"<b>/../c", 301, "/c/assets/", "-", false},
      {"GET /assets HTTP/1.1\r\nX-Forwarded-Prefix: /x%0d%0aSet-Cookie", 301,
       "/x0d0aSet-Cookie/assets/", "-", false},
      {"POST /form HTTP/1.1", 307, "/form/", "", false},
      {"GET /form/ HTTP/1.1", 404, "", "404 page not found", true},
      {"GET /files HTTP/1.1", 301, "/files/", "-", false},
      {"GET /files/a%2Fb%20c HTTP/1.1", 200, "", "/a/b c", true},
      {"GET /files/ HTTP/1.1", 200, "", "/", true},
      {"GET //files HTTP/1.1", 404, "", "404 page not found", true},
      {"CONNECT /tunnel HTTP/1.1", 404, "", "404 page not found", true},
      {"GET /assets/we%20ird%0D%0AX HTTP/1.1", 301, "we%20ird%0D%0AX/", "", true},
  };
  for (const auto& c : cases) {
    // An answer to HEAD may announce a Content-Length without sending a body, so the client has to
    // be told not to wait for one.
    const bool head = c.request.starts_with("HEAD");
    const auto r = server->RoundTrip(c.request + "\r\nHost: t\r\n\r\n", head);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.request;
    if (c.body != "-") {
      EXPECT_EQ(r.body, c.body) << c.request;
    }
    if (c.body == "404 page not found") {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain") << c.request;
    }
    EXPECT_FALSE(r.headers.Get("Date").empty()) << c.request;
    // The line is written just after the answer is sent.
    const std::string log =
        c.logged ? site.log.WaitFor(fmt::format("| {} |", c.status)) : site.log.Take();
    if (c.logged) {
      EXPECT_NE(log.find(fmt::format("| {} |", c.status)), std::string::npos) << c.request << log;
    } else {
      EXPECT_EQ(log, "") << c.request;
    }
  }
}

TEST(Engine, HeadGetsTheHeadersOfGetWithoutABody) {
  Site site;
  site.engine->HEAD("/", Text("index", "index page"));
  auto server = TestServer::Tcp(*site.engine);
  auto conn = server->Connect();
  conn.Send(
      "HEAD / HTTP/1.1\r\nHost: t\r\n\r\nHEAD /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // Read(true) marks an answer to HEAD. The three requests were sent together, so a stray body
  // byte after either of the first two answers would spoil the reading of the next one.
  const auto head = conn.Read(true);
  const auto not_found = conn.Read(true);
  const auto get = conn.Read();
  ASSERT_TRUE(head && not_found && get);
  EXPECT_EQ(head->status, 200);
  // The length GET would send: "index page" has 10 characters, and "404 page not found", checked
  // below, has 18.
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  EXPECT_EQ(head->headers.Get("Content-Type"), get->headers.Get("Content-Type"));
  EXPECT_EQ(not_found->status, 404);
  EXPECT_EQ(not_found->headers.Get("Content-Length"), "18");
  EXPECT_EQ(not_found->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(get->body, "index page");  // nothing of a body came after the HEAD answers
}

TEST(Engine, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Site site;
  auto server = TestServer::Tcp(*site.engine);
  auto conn = server->Connect();
  std::string batch;
  // Each request asks for a different path and gets it back as its body, so an answer out of turn
  // is noticed: request 7 must yield "/7".
  for (int i = 0; i < 20; ++i) batch += fmt::format("GET /files/{} HTTP/1.1\r\nHost: t\r\n\r\n", i);
  conn.Send(batch);
  for (int i = 0; i < 20; ++i) {
    const auto r = conn.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, fmt::format("/{}", i));
  }
  // HTTP/1.0 closes unless asked otherwise; "Connection: close" closes after the answer.
  conn.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers.Get("Connection"), "close");
  EXPECT_TRUE(conn.ClosedByServer());

  auto old = server->Connect();
  old.Send("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.Read());
  EXPECT_TRUE(old.ClosedByServer());
  // With keep-alive requested, an HTTP/1.0 connection has to survive its first answer; the second
  // request on the same connection proves that it did.
  auto kept = server->Connect();
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(kept.Read());
}

// Many requests sent at once, with answers larger than the sockets hold: most answers go out
// in pieces while the client reads, and none is lost or out of order.
TEST(Engine, AnswersALongPipelineInOrder) {
  SetMode(Mode::kRelease);
  auto engine = Engine::New();
  engine->GET("/big/*n",
              Handler{"big", [](Context& c) {
                        // Each answer is 128 KiB plus the path, so the 200 answers come to over 25
                        // MiB.
                        c.String(200, std::string(c.Param("n")) + std::string(128 * 1024, '.'));
                      }});
  auto server = TestServer::Tcp(*engine);
  auto conn = server->Connect();
  constexpr int kRequests = 200;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    batch += fmt::format("GET /big/{} HTTP/1.1\r\nHost: t\r\n\r\n", i);
  }
  // Sending has its own thread because Send may block once the server, held up by unread answers,
  // stops taking in requests; the reading below is what frees it.
  std::thread sender([&] { conn.Send(batch); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the answers back up meanwhile
  for (int i = 0; i < kRequests; ++i) {
    const auto r = conn.Read();
    ASSERT_TRUE(r) << i;
    const std::string n = fmt::format("/{}", i);
    // Comparing the size and then just the prefix identifies the answer without printing 128 KiB
    // when a check fails.
    ASSERT_EQ(r->body.size(), n.size() + 128 * 1024) << i;
    ASSERT_EQ(r->body.substr(0, n.size()), n);
  }
  sender.join();
}

// Neither POST /nothing nor PUT / has a route, yet their bodies, one chunked and one with a
// length, must be consumed. Otherwise "hello" or "abc" would be taken for the start of the next
// request, and the final GET would not get the index page.
TEST(Engine, ReadsAndDropsBodiesNobodyWants) {
  Site site;
  auto server = TestServer::Tcp(*site.engine);
  auto conn = server->Connect();
  conn.Send(
      "POST /nothing HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"
      "PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(conn.Read()->status, 404);
  EXPECT_EQ(conn.Read()->status, 404);
  EXPECT_EQ(conn.Read()->body, "index page");
}

// The client holds its five bytes back until the interim 100 has arrived. A server that waited for
// the body first would leave both sides waiting. The route needs a body limit, here 1024, because
// with the default of 0 its handler reads none.
TEST(Engine, SendsContinueBeforeReadingTheBody) {
  Site site;
  site.engine->POST("/echo", Handler{"echo", [](Context& c) { c.String(200, c.request().body); }},
                    1024);
  auto server = TestServer::Tcp(*site.engine);
  auto conn = server->Connect();
  conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  const auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  conn.Send("hello");
  const auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Engine, DetectsTheContentTypeOfUntypedBodies) {
  const struct {
    // The PNG literal ends at its first NUL when converted to a string, which leaves the eight
    // signature bytes. The binary row passes its length explicitly, since it starts with a NUL and
    // would otherwise be empty.
    std::string body, type;
  } cases[] = {
      {"<!doctype html>\n<html lang=\"en\">", "text/html; charset=utf-8"},
      {"just text", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n\0\0", "image/png"},
      {std::string("\0\1\2", 3), "application/octet-stream"},
      {"", ""},  // an empty body gets no type
  };
  Site site;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Writing straight to the writer sets no Content-Type, which leaves the choice to detection.
    site.engine->GET(fmt::format("/t{}", i),
                     Handler{"t", [body = cases[i].body](Context& c) { c.writer().Write(body); }});
  }
  auto server = TestServer::Tcp(*site.engine);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = server->RoundTrip(fmt::format("GET /t{} HTTP/1.1\r\nHost: t\r\n\r\n", i));
    EXPECT_EQ(r.headers.Get("Content-Type"), cases[i].type) << cases[i].body;
    // Get returns an empty string for an absent header too, so Has is needed to show that the
    // empty body got no header at all.
    EXPECT_EQ(r.headers.Has("Content-Type"), !cases[i].type.empty()) << cases[i].body;
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(cases[i].body.size()));
    EXPECT_EQ(r.body, cases[i].body);
  }
}

// A renderer of the tests: pages are "<!doctype html>" and the page's name; "missing" cannot be
// had, and "broken" fails while it renders.
class FakeRenderer : public HtmlRenderer {
 public:
  class Page : public HtmlPage {
   public:
    explicit Page(std::string text) : text_(std::move(text)) {}
    std::expected<void, base::Error> Render(ResponseWriter& w) override {
      // Fails before anything is written, so the status can still become 500 and the answer has no
      // partial page.
      if (text_.find("broken") != std::string::npos)
        return std::unexpected(base::Error("execution failed"));
      w.Write(text_);
      return {};
    }
    void WriteContentType(ResponseWriter& w) override {
      // Keeps a type that is already set. The spelling "utf8" differs from the "utf-8" expected
      // for 200 and 201, so the table shows which answers take their type from here: 204 and 304,
      // which have no body.
      if (w.header().Get("Content-Type").empty()) {
        w.header().Set("Content-Type", "text/html; charset=utf8");
      }
    }

   private:
    std::string text_;
  };

  std::unique_ptr<HtmlPage> Instance(std::string_view name, std::any data) const override {
    // Raise throws, so no null page is ever returned for a missing name.
    if (name == "missing") Raise(base::Error("unable to resolve template"));
    std::string text = "<!doctype html>" + std::string(name);
    // The pointer form of any_cast gives null for data of another type instead of throwing; such
    // data is ignored. With ":data", the page "index" becomes "<!doctype html>index:data".
    if (const auto* s = std::any_cast<std::string>(&data)) text += *s;
    return std::make_unique<Page>(std::move(text));
  }
};

TEST(Engine, AnswersHtmlThroughTheRenderer) {
  const struct {
    int code;
    std::string page;
    int status;
    std::string type, body;
  } cases[] = {
      {200, "index", 200, "text/html; charset=utf-8", "<!doctype html>index:data"},
      {201, "index", 201, "text/html; charset=utf-8", "<!doctype html>index:data"},
      {204, "index", 204, "text/html; charset=utf8", ""},
      {304, "index", 304, "text/html; charset=utf8", ""},
      {200, "missing", 500, "", ""},
      {200, "broken", 500, "", ""},
  };
  Site site;
  site.engine->SetHtmlRenderer(std::make_shared<FakeRenderer>());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each handler copies its own case, and route "/h" plus the index selects it.
    site.engine->GET(fmt::format("/h{}", i), Handler{"h", [c = cases[i]](Context& ctx) {
                                                       ctx.HTML(c.code, c.page,
                                                                std::string(":data"));
                                                     }});
  }
  auto server = TestServer::Tcp(*site.engine);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto r = server->RoundTrip(fmt::format("GET /h{} HTTP/1.1\r\nHost: t\r\n\r\n", i));
    EXPECT_EQ(r.status, c.status) << c.code << " " << c.page;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.code << " " << c.page;
    EXPECT_EQ(r.body, c.body) << c.code << " " << c.page;
  }
  // The "broken" page is requested last, so once its message has arrived the one for "missing" is
  // in the capture as well.
  const std::string errors = site.errors.WaitFor("execution failed");
  EXPECT_NE(errors.find("panic recovered:\nunable to resolve template\n"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("panic recovered:\nexecution failed\n"), std::string::npos) << errors;
}

TEST(Engine, PutsTheProtectedJsonPrefixBeforeArrays) {
  Site site;
  // Replaces the default prefix. It goes before the array "[1,2]" but not before the object, which
  // is sent unchanged.
  site.engine->SetSecureJsonPrefix(")]}',\n");
  site.engine->SetMaxMultipartMemory(8 << 20);
  EXPECT_EQ(site.engine->max_multipart_memory(), 8388608);
  site.engine->GET("/list", Handler{"list", [](Context& c) { c.SecureJSON(200, "[1,2]"); }});
  site.engine->GET("/obj", Handler{"obj", [](Context& c) { c.SecureJSON(200, "{\"a\":1}"); }});
  auto server = TestServer::Tcp(*site.engine);
  const auto list = server->RoundTrip("GET /list HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(list.body, ")]}',\n[1,2]");
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(server->RoundTrip("GET /obj HTTP/1.1\r\nHost: t\r\n\r\n").body, "{\"a\":1}");
}

TEST(Engine, SendsTheRecordedStatusWhenNothingWasWritten) {
  Site site;
  // Status records the code without writing anything. The server must still send an answer: 418
  // with Content-Length 0 and, as there is no body to examine, no Content-Type.
  site.engine->GET("/status", Handler{"s", [](Context& c) { c.Status(418); }});
  site.engine->GET("/abort", Handler{"a", [](Context& c) { c.AbortWithStatus(403); }});
  auto server = TestServer::Tcp(*site.engine);
  const auto s = server->RoundTrip("GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(s.status, 418);
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.headers.Get("Content-Length"), "0");
  EXPECT_FALSE(s.headers.Has("Content-Type"));
  EXPECT_EQ(server->RoundTrip("GET /abort HTTP/1.1\r\nHost: t\r\n\r\n").status, 403);
}

TEST(Engine, RefusesBadRoutes) {
  auto e = Engine::New();
  for (const std::string bad :
       {"", "nope", "/a/*", "/a/*x/b", "/a/b*", "/:", "/a/:x/*y", "/a:b/:c:d"}) {
    EXPECT_THROW(e->GET(bad, Text("x", "x")), std::invalid_argument) << bad;
  }
  // Registered after the refused patterns, so it also shows that they left nothing behind that
  // conflicts with "/a". Repeating it for GET is then a duplicate.
  e->GET("/a", Text("x", "x"));
  EXPECT_THROW(e->GET("/a", Text("x", "x")), std::invalid_argument);
  e->POST("/a", Text("x", "x"));  // another method's table
  e->GET("/a/:id", Text("x", "x"));
  EXPECT_THROW(e->GET("/a/:name", Text("x", "x")), std::invalid_argument);  // the same shape
}

// Standard output replaced by a pipe while it lives.
class StdoutCapture {
 public:
  // Saves a duplicate of the real standard output before the pipe takes its place; without it
  // there would be nothing to go back to.
  StdoutCapture() : saved_(::dup(STDOUT_FILENO)) { ::dup2(pipe_.fd(), STDOUT_FILENO); }
  ~StdoutCapture() { Restore(); }
  // Restores standard output before taking the text, so that later output, including the test
  // framework's, does not end up in the pipe.
  std::string Finish() {
    Restore();
    return pipe_.Take();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Marks the restoration as done. Finish and the destructor both call Restore, and the second
    // call must not use a closed descriptor.
    saved_ = -1;
  }
  Capture pipe_;
  int saved_;
};

TEST(Engine, PrintsDiagnosticsInDebugModeOnly) {
  TempDir dir;
  SetMode(Mode::kDebug);
  // The capture starts before the engine is built because Default prints its warnings at once. The
  // count of 3 handlers below is the access logger, the recovery and the route's own handler.
  StdoutCapture out;
  auto engine = Engine::Default();
  engine->Static("/assets/", dir.path());
  engine->GET("/", Text("handler.GETIndex", "x"));
  const std::string debug = out.Finish();
  SetMode(Mode::kRelease);
  const std::string expected_routes =
      "[HTTP-debug] GET    /assets/*filepath         --> http.ServeDir (3 handlers)\n"
      "[HTTP-debug] HEAD   /assets/*filepath         --> http.ServeDir (3 handlers)\n"
      "[HTTP-debug] GET    /                         --> handler.GETIndex (3 handlers)\n";
  // Has to be an ASSERT: the subtraction that follows would wrap around if the output were shorter
  // than the expected routes.
  ASSERT_TRUE(debug.ends_with(expected_routes)) << debug;
  const std::string warnings = debug.substr(0, debug.size() - expected_routes.size());
  EXPECT_TRUE(std::regex_match(
      warnings, std::regex("\\[HTTP-debug\\] \\[WARNING\\] [^\n]*logger[^\n]*\n"
                           "\\[HTTP-debug\\] \\[WARNING\\] [^\n]*release mode[^\n]*\n")))
      << warnings;

  StdoutCapture quiet;
  auto release = Engine::Default();
  release->GET("/", Text("handler.GETIndex", "x"));
  EXPECT_EQ(quiet.Finish(), "");
}

TEST(Engine, LogsRedirectsInDebugMode) {
  Site site;
  auto server = TestServer::Tcp(*site.engine);
  // Debug mode is switched on only after Site is built, since its constructor selects release mode
  // and its route lines would otherwise join the output.
  SetMode(Mode::kDebug);
  StdoutCapture out;
  const auto r = server->RoundTrip("GET /assets?q=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string text = out.Finish();
  SetMode(Mode::kRelease);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(text, "[HTTP-debug] redirecting request 301: /assets/ --> /assets/?q=1\n");
}

}  // namespace
}  // namespace corvale::http
