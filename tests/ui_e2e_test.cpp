// `corvale ui` as an operator runs it, over TCP and a Unix socket: the start-up lines in both
// modes, the index page byte for byte, the assets, the not-found and redirect answers, the
// access log, debug mode's reloading and recovery, and the start-up failures.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/process.hpp"

namespace corvale::testing {
namespace {

// The text stops right after </html> with no newline, and the apostrophe of the message stands as
// &#39;, so an added line end or a lost escape fails the comparison. Release mode, debug mode and
// the Unix socket are all held to this same text.
const std::string kIndexPage = R"GOLDEN(<!doctype html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport"
          content="width=device-width, user-scalable=no, initial-scale=1.0, maximum-scale=1.0, minimum-scale=1.0">
    <meta http-equiv="X-UA-Compatible" content="ie=edge"><title></title>
    <script src="https://cdn.jsdelivr.net/npm/bootstrap@5.1.3/dist/js/bootstrap.bundle.min.js" integrity="sha384-ka7Sk0Gln4gmtz2MlQnikT1wXgYsOg+OMhuP+IlRH9sENBO0LRn5q+8nbTov4+1p" crossorigin="anonymous"></script>

    <link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/bootstrap@5.1.3/dist/css/bootstrap.min.css" integrity="sha384-1BmE4kWBq78iYhFldvKuhfTAU6auU8tT94WrHftjDbrCEXSU1oBoqyl2QvZ6jIW3" crossorigin="anonymous">
</head>
<body>
    <div class="container">
        <div class="row">
            <div class="col-2"></div>
            <div class="col-8">
    <div class="px-4 py-5 my-5 text-center">
        <h1 class="display-5 fw-bold">Hello World</h1>
        <div class="col-lg-6 mx-auto">
            <p class="lead mb-4">It&#39;s a great day to be alive</p>
            <div class="d-grid gap-2 d-sm-flex justify-content-sm-center">
                <button type="button" class="btn btn-primary btn-lg px-4 gap-3">You got it</button>
                <button type="button" class="btn btn-outline-secondary btn-lg px-4">Huh?</button>
            </div>
        </div>
    </div>
</div>
            <div class="col-2"></div>
        </div>
    </div>
</body>
</html>)GOLDEN";

// The body of an HTTP/1.x answer, and its head.
std::string body_of(const std::string& reply) {
  // The first blank line ends the head, and the 4 skips its two CRLF pairs. A reply with no blank
  // line gives an empty string, the same result as an answer without a body.
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}
// The 2 keeps the CRLF of the last header line, so a search for a header followed by CRLF finds
// the last header as well as the earlier ones.
std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }
std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// The target goes out exactly as given, so dot segments and percent escapes reach the server
// unchanged. "Connection: close" makes the server end the connection, which is how raw_http knows
// the answer is complete without waiting out its five seconds. `extra` has to be whole header
// lines, each with its own CRLF, because the blank line follows it directly.
std::string get(int port, const std::string& target, const std::string& method = "GET",
                const std::string& extra = "") {
  return raw_http(port, method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n");
}

// Opens a connection and drops it at once without sending a request.
bool connectable(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Waits up to five seconds for a listener on `port`.
bool wait_until_connectable(int port) {
  // 250 tries with a pause of 20 ms make the five seconds.
  for (int i = 0; i < 250; ++i) {
    if (connectable(port)) return true;
    usleep(20000);
  }
  return false;
}

// A server started from `cwd` on a free TCP port.
struct Server {
  // Members are destroyed in reverse order, so `proc`, declared after `home`, kills the server
  // before its HOME directory is removed. `port` is set before the constructor's body, which puts
  // it on the command line.
  TempDir home;
  int port = free_port();
  std::unique_ptr<Background> proc;
  Server(const std::string& cwd, std::vector<std::string> flags = {},
         Run::Stdout stdout_mode = Run::Stdout::kPipe) {
    std::vector<std::string> args{"ui", "--addr", "tcp:127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    // Designated initialisers must follow the order of Run's members. Those left out keep their
    // defaults, so `program` stays empty and the binary under test is started.
    proc = std::make_unique<Background>(Run{.args = args,
                                            .env = {{"HOME", home.path()}, {"TERM", "xterm"}},
                                            .cwd = cwd,
                                            .stdout_mode = stdout_mode});
    // Without its output to read, the server is up once it takes connections; otherwise the
    // line comes just before the listener opens.
    up = stdout_mode != Run::Stdout::kPipe ||
         proc->wait_for_output("listening on 127.0.0.1:" + std::to_string(port) + "\n");
    // The announced line alone does not prove that connections are accepted, hence the poll. When
    // the line did not come, `up` is already false and the poll is skipped.
    up = up && wait_until_connectable(port);
  }
  // This initialiser runs before the constructor's body although it stands below it, so it does
  // not overwrite the result set there.
  bool up = false;
};

// Asks the server on the Unix socket `path` for the index page, retrying for up to two seconds
// while it starts; the raw answer, empty when none came.
std::string get_index_unix(const std::string& path) {
  // An empty reply stands for both a refused connection and a connection that brought nothing
  // back, and either is tried again. 100 tries with 20 ms between them make the two seconds.
  std::string reply;
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    reply = raw_http_unix(path, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    if (reply.empty()) usleep(20000);
  }
  return reply;
}

TEST(Ui, ReleaseModeServesTheIndexPageAndAssets) {
  TempDir cwd;
  // These are 20 bytes with the newline, the Content-Length that the HEAD case expects.
  cwd.write("assets/app.css", "body { color: red }\n");
  cwd.write("assets/css/index.html", "<p>css</p>");
  // Lies beside assets/, not in it, so the two cases with parent segments would bring back
  // "outside" if the server followed them.
  cwd.write("notes.txt", "outside");
  Server s(cwd.path());
  ASSERT_TRUE(s.up) << s.proc->out() << s.proc->err();
  EXPECT_TRUE(s.proc->out().starts_with("release mode\nlistening on 127.0.0.1:" + std::to_string(s.port) + "\n"))
      << s.proc->out();

  const std::string index = get(s.port, "/");
  EXPECT_EQ(status_of(index), "HTTP/1.1 200 OK");
  EXPECT_NE(head_of(index).find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head_of(index);
  EXPECT_EQ(body_of(index), kIndexPage);
  // The query does not change the page, but it stays in the logged target, which makes this
  // request easy to count below.
  EXPECT_EQ(body_of(get(s.port, "/?a=1")), kIndexPage);

  // An empty `header` means that no header is checked. `body` is compared except for a GET
  // answered with 301, where the empty string is just a filler.
  const struct {
    std::string method, target, status, body, header;
  } cases[] = {
      {"GET", "/assets/app.css", "HTTP/1.1 200 OK", "body { color: red }\n", "Content-Type: text/css; charset=utf-8"},
      {"HEAD", "/assets/app.css", "HTTP/1.1 200 OK", "", "Content-Length: 20"},
      {"GET", "/assets/", "HTTP/1.1 404 Not Found", "<pre>\n</pre>\n", "Content-Type: text/html; charset=utf-8"},
      {"GET", "/assets/missing.css", "HTTP/1.1 404 Not Found", "", "Content-Length: 0"},
      {"GET", "/assets/../notes.txt", "HTTP/1.1 404 Not Found", "", ""},
      {"GET", "/assets/%2e%2e/notes.txt", "HTTP/1.1 404 Not Found", "", ""},
      {"GET", "/assets/css/index.html", "HTTP/1.1 301 Moved Permanently", "", "Location: ./"},
      {"GET", "/assets/css", "HTTP/1.1 301 Moved Permanently", "", "Location: css/"},
      {"GET", "/assets/css/", "HTTP/1.1 200 OK", "<p>css</p>", ""},
      {"GET", "/assets", "HTTP/1.1 301 Moved Permanently", "", "Location: /assets/"},
      {"HEAD", "/assets", "HTTP/1.1 307 Temporary Redirect", "", "Location: /assets/"},
      {"POST", "/assets", "HTTP/1.1 404 Not Found", "404 page not found", "Content-Type: text/plain"},
      {"POST", "/", "HTTP/1.1 404 Not Found", "404 page not found", "Content-Type: text/plain"},
      {"HEAD", "/", "HTTP/1.1 404 Not Found", "", "Content-Type: text/plain"},
      {"GET", "/nothing", "HTTP/1.1 404 Not Found", "404 page not found", "Content-Type: text/plain"},
  };
  // The requests go one after another, and the table ends with "/nothing". Its log line is the one
  // waited for below, so a case added after it could still be missing from the log when the lines
  // are read.
  for (const auto& c : cases) {
    const std::string reply = get(s.port, c.target, c.method);
    EXPECT_EQ(status_of(reply), c.status) << c.method << " " << c.target << "\n" << reply;
    // The 307 answer to HEAD is not exempt: its body must be empty.
    if (c.method != "GET" || c.status.find("301") == std::string::npos) {
      EXPECT_EQ(body_of(reply), c.body) << c.method << " " << c.target;
    }
    if (!c.header.empty()) {
      // The added CRLF makes the value match to its end: "Location: css/" would not be found in
      // "Location: css/index.html".
      EXPECT_NE(head_of(reply).find(c.header + "\r\n"), std::string::npos) << c.method << " " << c.target << "\n" << reply;
    }
  }

  // The access log: one line per request that reached the chain, none for redirects.
  ASSERT_TRUE(s.proc->wait_for_output("\"/nothing\"\n", 2)) << s.proc->out();
  // A snapshot of the output so far. The filter below drops the mode line and the listening line,
  // which lack the "[HTTP] " prefix.
  std::istringstream lines(s.proc->out());
  std::vector<std::string> log;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[HTTP] ")) log.push_back(line);
  }
  ASSERT_FALSE(log.empty());
  // The connections made while waiting for the listener carried no request, so the first entry has
  // to be the GET of "/".
  const std::string& first = log.front();
  // [HTTP] 2026/12/22 - 05:00:40 | 200 |     123.701µs |       127.0.0.1 | GET      "/"
  EXPECT_EQ(first.substr(0, 7), "[HTTP] ");
  // Fixed columns: the prefix fills 0 to 6, the date 7 to 16, " - " 17 to 19, the time 20 to 27,
  // and the status with its bars starts at 28. The duration after it varies, so the rest is
  // searched for instead.
  EXPECT_EQ(first.substr(17, 3), " - ");
  EXPECT_EQ(first.substr(28, 9), " | 200 | ") << first;
  EXPECT_NE(first.find(" |       127.0.0.1 | GET      \"/\""), std::string::npos) << first;
  // Counts entries by their ending. Since the tail runs from the bar before the method to the
  // closing quote, "/assets" does not also count "/assets/" or "/assets/css".
  auto logged = [&](const std::string& tail) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(tail); });
  };
  EXPECT_EQ(logged("| GET      \"/?a=1\""), 1);
  EXPECT_EQ(logged("| GET      \"/assets\""), 0);  // redirected before the chain
  EXPECT_EQ(logged("| HEAD     \"/assets\""), 0);
  EXPECT_EQ(logged("| GET      \"/nothing\""), 1);
  // Both conditions must hold for the same entry, as other requests were answered 404 too.
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.find(" | 404 | ") != std::string::npos && l.ends_with("\"/nothing\""); }), log.end());
  // Not-found answers and redirects leave nothing on standard error.
  EXPECT_EQ(s.proc->err(), "");
}

TEST(Ui, DebugModeLinesReloadingAndRecovery) {
  TempDir cwd;
  // Debug mode reads ui/templates below the working directory. The test works on copies because it
  // edits and breaks index.html.twig. Binary mode keeps their bytes as they are, which the exact
  // page comparison depends on.
  for (const char* name : {"base.html.twig", "layout.html.twig", "index.html.twig"}) {
    std::ifstream in(source_dir() + "/ui/templates/" + name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    cwd.write(std::string("ui/templates/") + name, content.str());
  }
  Server s(cwd.path(), {"--debug"});
  ASSERT_TRUE(s.up) << s.proc->out() << s.proc->err();
  // Server waits for the earlier "listening on" line. This one is the eighth line, and waiting for
  // it ensures that out[7] is there when the snapshot is taken.
  ASSERT_TRUE(s.proc->wait_for_output("Listening and serving HTTP on 127.0.0.1:" + std::to_string(s.port) + "\n"));
  std::istringstream lines(s.proc->out());
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  // Must stop the test when it fails, since the checks below index up to out[7]. They go by
  // position, so the order of the lines is tested along with their text.
  ASSERT_GE(out.size(), 8u);
  EXPECT_TRUE(out[0].starts_with("[HTTP-debug] [WARNING] ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("[HTTP-debug] [WARNING] ")) << out[1];
  EXPECT_EQ(out[2], "debug mode");
  EXPECT_EQ(out[3], "[HTTP-debug] GET    /assets/*filepath         --> http.ServeDir (3 handlers)");
  EXPECT_EQ(out[4], "[HTTP-debug] HEAD   /assets/*filepath         --> http.ServeDir (3 handlers)");
  EXPECT_EQ(out[5], "[HTTP-debug] GET    /                         --> ui/handler.GETIndex (3 handlers)");
  EXPECT_EQ(out[6], "listening on 127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(out[7], "[HTTP-debug] Listening and serving HTTP on 127.0.0.1:" + std::to_string(s.port));

  EXPECT_EQ(body_of(get(s.port, "/")), kIndexPage);
  // An edit shows on the next request.
  std::string page = kIndexPage;
  // `text` keeps the original template, from which the edit is made and with which the file is
  // restored at the end.
  std::ifstream in(cwd.path() + "/ui/templates/index.html.twig");
  std::stringstream text;
  text << in.rdbuf();
  std::string edited = text.str();
  // Replaces the six characters "Hello " and leaves the rest of the heading, so it renders as
  // "Welcome World". If the template lost that word, find would return npos and replace would
  // throw std::out_of_range.
  edited.replace(edited.find("Hello "), 6, "Welcome ");
  cwd.write("ui/templates/index.html.twig", edited);
  EXPECT_NE(body_of(get(s.port, "/")).find("<h1 class=\"display-5 fw-bold\">Welcome World</h1>"), std::string::npos);
  // A broken template answers 500 with a recovery record; the server goes on.
  cwd.write("ui/templates/index.html.twig", "{% extends \"layout.html.twig\" %}{% block middle %}{{ data.Target ");
  // The template now ends inside an open {{ expression, so it cannot be parsed.
  const std::string broken = get(s.port, "/");
  EXPECT_EQ(status_of(broken), "HTTP/1.1 500 Internal Server Error") << broken;
  // No part of the page may go out before the failure.
  EXPECT_EQ(body_of(broken), "");
  // The reply can arrive before the record has been collected from standard error, so the test
  // waits for it. The searches after this look at what has been collected by then.
  ASSERT_TRUE(s.proc->wait_for_error("panic recovered:", 2)) << s.proc->err();
  EXPECT_NE(s.proc->err().find("[Recovery] "), std::string::npos);
  EXPECT_NE(s.proc->err().find("index.html.twig"), std::string::npos) << s.proc->err();
  EXPECT_NE(s.proc->err().find("GET / HTTP/1.1\r\n"), std::string::npos) << s.proc->err();  // the dump, in debug mode
  // Putting the template back is enough to get the page again: the failure is not remembered and
  // no restart is needed.
  cwd.write("ui/templates/index.html.twig", text.str());
  EXPECT_EQ(body_of(get(s.port, "/")), kIndexPage);
  // The failed request gets its access log entry on standard output, besides the record on
  // standard error.
  EXPECT_TRUE(s.proc->wait_for_output(" | 500 | ", 2));
}

TEST(Ui, UnixSocketServesAndReplacesAStaleSocket) {
  // Declared before the server, so both directories outlive it.
  TempDir dir, home;
  const std::string path = dir.path() + "/ui.sock";
  {  // a socket file left behind by an earlier run
    // Binding creates the socket file and closing the descriptor does not remove it. What stays is
    // a path on which nobody listens, and a plain bind to it would fail with "address in use".
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  Background server({.args = {"ui", "--addr", "unix:" + path}, .env = {{"HOME", home.path()}}, .cwd = dir.path()});
  // The line shows the bare path, without the "unix:" prefix of the flag.
  ASSERT_TRUE(server.wait_for_output("release mode\nlistening on " + path + "\n")) << server.err();
  // The line comes before the listener opens, so the request is retried until an answer arrives.
  EXPECT_EQ(body_of(get_index_unix(path)), kIndexPage);
  ASSERT_TRUE(server.wait_for_output("\"/\"\n", 2));
  // The client column is blank here, where a request over TCP shows 127.0.0.1.
  EXPECT_NE(server.out().find(" |                 | GET      \"/\""), std::string::npos) << server.out();
}

TEST(Ui, UnixSocketOfARunningServerIsNotTakenOver) {
  TempDir dir, home;
  const std::string path = dir.path() + "/ui.sock";
  const auto env = std::map<std::string, std::optional<std::string>>{{"HOME", home.path()}};
  Background first({.args = {"ui", "--addr", "unix:" + path}, .env = env, .cwd = dir.path()});
  ASSERT_TRUE(first.wait_for_output("listening on " + path + "\n")) << first.err();
  // Getting an answer first proves that the listener is open. Otherwise the second server could
  // find no listener yet, and the test would depend on timing.
  ASSERT_EQ(body_of(get_index_unix(path)), kIndexPage);

  // In the background, so that a second server which took the socket over shows as a failure
  // instead of running on.
  Background second({.args = {"ui", "--addr", "unix:" + path}, .env = env, .cwd = dir.path()});
  // Status 1 is the expected failure. A second server still running after ten seconds gives -1.
  EXPECT_EQ(second.wait(10), 1) << second.out();
  EXPECT_EQ(second.out(), "release mode\n");  // fails before the "listening on" line
  EXPECT_TRUE(second.err().starts_with("Error: listen unix " + path +
                                       ": another server is listening on this socket\n"))
      << second.err();
  // The first server keeps its socket and goes on answering.
  EXPECT_EQ(body_of(raw_http_unix(path, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
            kIndexPage);
  // Waiting zero seconds just asks for the state: -1 means still running.
  EXPECT_EQ(first.wait(0), -1) << first.err();
}

// Started without standard output, or with an output pipe nobody reads, the server still
// serves: the listener does not take descriptor 1, and log lines that cannot be written are
// dropped rather than ending the process.
TEST(Ui, ServesWithoutAUsableStandardOutput) {
  TempDir cwd;
  // In both modes there is no listening line to read, so `up` rests on the connection poll alone.
  for (const auto mode : {Run::Stdout::kClosed, Run::Stdout::kNoReader}) {
    const int m = static_cast<int>(mode);
    Server s(cwd.path(), {}, mode);
    ASSERT_TRUE(s.up) << m << ": " << s.proc->err();
    if (mode == Run::Stdout::kClosed) {
      // With an error code, a link that cannot be read gives an empty path and a failed check
      // instead of an exception. Opening a file or socket takes the lowest free descriptor, so
      // with 1 closed the listener could land there and log lines would go into it. /dev/null in
      // that place prevents this.
      std::error_code ec;
      const auto out =
          std::filesystem::read_symlink("/proc/" + std::to_string(s.proc->pid()) + "/fd/1", ec);
      EXPECT_EQ(out.string(), "/dev/null") << ec.message();
    }
    // Repeated because a server that ended while writing the first log line might already have
    // answered that request; the later ones would then fail.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(status_of(get(s.port, "/")), "HTTP/1.1 200 OK") << m << " request " << i;
    }
    // Allows 0.2 seconds for a server that ends shortly after its last answer.
    EXPECT_EQ(s.proc->wait(0.2), -1) << m << ": the server ended\n" << s.proc->err();
    EXPECT_EQ(s.proc->err(), "") << m;
  }
}

TEST(Ui, StartUpFailures) {
  TempDir dir, home;
  const auto env = std::map<std::string, std::optional<std::string>>{{"HOME", home.path()}};
  // Something other than a socket at the path is not ours to remove.
  const std::string file = dir.write("keep.txt", "operator data");
  // run() returns when the program has ended, so each start in this test must end by itself.
  const Outcome kept = run({.args = {"ui", "--addr", "unix:" + file}, .env = env, .cwd = dir.path()});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out, "release mode\n");
  EXPECT_NE(kept.err.find("is not a socket"), std::string::npos) << kept.err;
  // Read back to show that the refused start left the file and its text in place.
  std::ifstream still(file);
  std::string content;
  std::getline(still, content);
  EXPECT_EQ(content, "operator data");

  // A port in use: the line comes first, then the listener's error.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one, and getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const Outcome busy = run({.args = {"ui", "--addr", "tcp:127.0.0.1:" + port}, .env = env, .cwd = dir.path()});
  // Closed after the run, as the port has to stay taken while the server tries to bind it.
  close(fd);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "release mode\nlistening on 127.0.0.1:" + port + "\n");
  EXPECT_TRUE(busy.err.starts_with("Error: ")) << busy.err;
  EXPECT_NE(busy.err.find("in use"), std::string::npos) << busy.err;

  // Debug mode without templates.
  const Outcome missing = run({.args = {"ui", "--debug"}, .env = env, .cwd = dir.path()});
  EXPECT_EQ(missing.status, 1);
  // Compared by its end, because debug mode prints warnings before the mode line.
  EXPECT_TRUE(missing.out.ends_with("debug mode\n")) << missing.out;
  EXPECT_TRUE(missing.err.starts_with("Error: stat " + dir.path() + "/ui/templates: No such file or directory\n"))
      << missing.err;
  // A regular file at the same path passes the existence check and reaches the directory check.
  dir.write("ui/templates", "not a folder");
  const Outcome not_dir = run({.args = {"ui", "--debug"}, .env = env, .cwd = dir.path()});
  EXPECT_TRUE(not_dir.err.starts_with("Error: the given path '" + dir.path() + "/ui/templates' is not a directory\n"))
      << not_dir.err;

  // "--debug false": debug mode on, the word "false" an ignored positional argument.
  const Outcome debug_on = run({.args = {"ui", "--debug", "false", "--addr", "none"}, .env = env, .cwd = source_dir()});
  // "none" has neither address prefix, so no listener opens and the program ends with 0. Running
  // from the source tree gives debug mode the templates it needs.
  EXPECT_EQ(debug_on.status, 0) << debug_on.err;
  EXPECT_NE(debug_on.out.find("\ndebug mode\n"), std::string::npos) << debug_on.out;

  // Neither prefix: only the mode line, status 0.
  for (const char* addr_flag : {"TCP:localhost:8080", "localhost:8080", "unix"}) {
    // The prefixes are case-sensitive and include the colon: "TCP:" and a bare "unix" count as no
    // prefix, just like a plain host and port.
    const Outcome none = run({.args = {"ui", "--addr", addr_flag}, .env = env, .cwd = dir.path()});
    EXPECT_EQ(none.status, 0) << addr_flag;
    EXPECT_EQ(none.out, "release mode\n") << addr_flag;
    EXPECT_EQ(none.err, "") << addr_flag;
  }
}

}  // namespace
}  // namespace corvale::testing
