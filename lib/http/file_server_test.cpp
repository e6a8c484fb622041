#include "lib/http/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/test_client.hpp"

namespace corvale::http {
namespace {

using testing::TempDir;
using testing::TestServer;

constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

void SetMtime(const std::string& path) {
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A directory tree with a secret beside the served directory.
struct Tree {
  TempDir dir;
  std::string root = dir.path() + "/assets";
  std::unique_ptr<Engine> engine = Engine::New();
  std::unique_ptr<TestServer> server;

  Tree() {
    SetMode(Mode::kRelease);
    dir.Write("secret.txt", "secret");
    dir.Write("assets/notes.txt", "notes");
    dir.Write("assets/digits.txt", "0123456789");
    dir.Write("assets/data.bin", std::string("\x00\x01\x02\x03", 4));
    dir.Write("assets/readme", "plain words");
    dir.Write("assets/page", "<!doctype html><p>");
    dir.Write("assets/css/app.css", "body{}");
    dir.Write("assets/css/index.html", "<p>css index</p>");
    dir.MakeDir("assets/empty");
    for (const char* p : {"assets/digits.txt", "assets/empty", "assets/css/app.css",
                          "assets/css/index.html", "assets"}) {
      SetMtime(dir.path() + "/" + p);
    }
    engine->Static("/assets/", root);
    engine->Static("/gone", dir.path() + "/missing-dir");
    server = TestServer::Tcp(*engine);
  }

  testing::RawResponse Get(const std::string& target, const std::string& headers = "",
                           const std::string& method = "GET") {
    return server->RoundTrip(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n",
                             method == "HEAD");
  }
};

TEST(FileServer, ServesFilesRedirectsAndDirectories) {
  Tree t;
  const struct {
    std::string target;
    int status;
    std::string location, type, body;
  } cases[] = {
      {"/assets/notes.txt", 200, "", "text/plain; charset=utf-8", "notes"},
      {"/assets/css/app.css", 200, "", "text/css; charset=utf-8", "body{}"},
      {"/assets/data.bin", 200, "", "application/octet-stream", std::string("\x00\x01\x02\x03", 4)},
      {"/assets/readme", 200, "", "text/plain; charset=utf-8", "plain words"},
      {"/assets/page", 200, "", "text/html; charset=utf-8", "<!doctype html><p>"},
      {"/assets/css/", 200, "", "text/html; charset=utf-8", "<p>css index</p>"},
      {"/assets/css/index.html", 301, "./", "", ""},
      {"/assets/css/index.html?v=2", 301, "./?v=2", "", ""},
      {"/assets/index.html", 404, "", "", ""},  // no such file: the pre-check answers
      {"/assets/css", 301, "css/", "", ""},
      {"/assets/css?x=1", 301, "css/?x=1", "", ""},
      {"/assets/css/app.css/", 301, "../app.css", "", ""},
      {"/assets/", 404, "", "text/html; charset=utf-8", "<pre>\n</pre>\n"},
      {"/assets/empty/", 404, "", "text/html; charset=utf-8", "<pre>\n</pre>\n"},
      {"/assets/missing.css", 404, "", "", ""},
      {"/gone/x.css", 404, "", "", ""},
      {"/gone/", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto r = t.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  const auto listing = t.Get("/assets/empty/");
  EXPECT_EQ(listing.headers.Get("Last-Modified"), kLastModified);
  const auto file = t.Get("/assets/digits.txt");
  EXPECT_EQ(file.headers.Get("Last-Modified"), kLastModified);
  EXPECT_EQ(file.headers.Get("Accept-Ranges"), "bytes");
}

TEST(FileServer, NeverLeavesItsDirectory) {
  Tree t;
  const struct {
    std::string target, body;
    int status;
  } cases[] = {
      {"/assets/../notes.txt", "notes", 200},  // cleaned to the file inside
      {"/assets/../secret.txt", "", 404},
      {"/assets/../../secret.txt", "", 404},
      {"/assets/%2e%2e/secret.txt", "", 404},
      {"/assets/%2E%2E%2Fsecret.txt", "", 404},
      {"/assets/..%2fsecret.txt", "", 404},
      {"/assets/css/..%2F..%2Fsecret.txt", "", 404},
      {"/assets/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "", 404},
      {"/assets/..\\secret.txt", "", 404},
      {"/assets/css/../../secret.txt", "", 404},
      {"/assets/%00secret.txt", "", 404},
      {"/assets/notes.txt%00.css", "", 404},
  };
  for (const auto& c : cases) {
    const auto r = t.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
}

TEST(FileServer, AnswersByteRanges) {
  Tree t;
  const struct {
    std::string range;
    int status;
    std::string content_range, body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=-100", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=20-30", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=abc", 416, "", "invalid range\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"items=0-1", 200, "", "0123456789"},
      {"bytes=0-9,0-9", 200, "", "0123456789"},  // more than the file: ignored
  };
  for (const auto& c : cases) {
    const auto r = t.Get("/assets/digits.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  const auto multi = t.Get("/assets/digits.txt", "Range: bytes=0-1,5-6\r\n");
  EXPECT_EQ(multi.status, 206);
  const std::string type(multi.headers.Get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + b +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            b +
                            "\r\nContent-Range: bytes 5-6/10\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n56\r\n--" +
                            b + "--\r\n");
  EXPECT_EQ(multi.headers.Get("Content-Length"), std::to_string(multi.body.size()));
}

TEST(FileServer, AnswersConditionalRequests) {
  Tree t;
  const std::string older = "Mon, 13 Nov 2023 00:00:00 GMT";
  const struct {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"If-Modified-Since: " + kLastModified, 304, ""},
      {"If-Modified-Since: " + older, 200, "0123456789"},
      {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT", 304, ""},
      {"If-Modified-Since: Tue Nov 14 22:13:20 2023", 304, ""},
      {"If-Modified-Since: not a date", 200, "0123456789"},
      {"If-Unmodified-Since: " + older, 412, ""},
      {"If-Unmodified-Since: " + kLastModified, 200, "0123456789"},
      {"If-Match: *", 200, "0123456789"},
      {"If-Match: \"abc\"", 412, ""},
      {"If-None-Match: *", 304, ""},
      {"If-None-Match: \"abc\"\r\nIf-Modified-Since: " + kLastModified, 200, "0123456789"},
      {"Range: bytes=0-1\r\nIf-Range: " + kLastModified, 206, "01"},
      {"Range: bytes=0-1\r\nIf-Range: " + older, 200, "0123456789"},
      {"Range: bytes=0-1\r\nIf-Range: \"abc\"", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    const auto r = t.Get("/assets/digits.txt", c.headers + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
    if (c.status == 304) {
      EXPECT_FALSE(r.headers.Has("Content-Type")) << c.headers;
    }
  }
  EXPECT_EQ(t.Get("/assets/empty/", "If-Modified-Since: " + kLastModified + "\r\n").status, 304);
}

TEST(FileServer, HeadHasTheHeadersOfGetAndNoBody) {
  Tree t;
  for (const std::string target : {"/assets/digits.txt", "/assets/css/", "/assets/empty/"}) {
    const auto get = t.Get(target);
    const auto head = t.Get(target, "", "HEAD");
    EXPECT_EQ(head.status, get.status) << target;
    for (const char* h : {"Content-Type", "Content-Length", "Last-Modified", "Accept-Ranges"}) {
      EXPECT_EQ(head.headers.Get(h), get.headers.Get(h)) << target << " " << h;
    }
  }
  // Nothing follows a HEAD answer on the connection.
  auto conn = t.server->Connect();
  conn.Send(
      "HEAD /assets/digits.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /assets/notes.txt HTTP/1.1\r\nHost: "
      "t\r\n\r\n");
  ASSERT_TRUE(conn.Read(true));
  EXPECT_EQ(conn.Read()->body, "notes");
}

TEST(FileServer, StreamsLargeFilesWithTheirLength) {
  Tree t;
  std::string big(3 << 20, 'a');
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('a' + (i / 4096) % 26);
  t.dir.Write("assets/big.txt", big);
  const auto r = t.Get("/assets/big.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(r.body == big);
}

// How many descriptors of this process name a removed file under `dir`.
int OpenRemovedFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with(dir) && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// Each answer is the file as it is now, whatever was served from that path before.
TEST(FileServer, AnswersTheFileAsItIsNow) {
  Tree t;
  const std::string path = t.root + "/live.txt";
  t.dir.Write("assets/live.txt", "first");
  ASSERT_EQ(t.Get("/assets/live.txt").body, "first");
  ASSERT_EQ(t.Get("/assets/live.txt").body, "first");

  t.dir.Write("assets/live.txt", "edited in place");  // same file, new length
  auto r = t.Get("/assets/live.txt");
  EXPECT_EQ(r.body, "edited in place");
  EXPECT_EQ(r.headers.Get("Content-Length"), "15");

  t.dir.Write("assets/next.txt", "replaced");
  ASSERT_EQ(::rename((t.root + "/next.txt").c_str(), path.c_str()), 0);
  EXPECT_EQ(t.Get("/assets/live.txt").body, "replaced");

  SetMtime(path);
  EXPECT_EQ(t.Get("/assets/live.txt", "If-Modified-Since: " + kLastModified + "\r\n").status,
            304);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(t.Get("/assets/live.txt").status, 404);
  EXPECT_EQ(OpenRemovedFiles(t.dir.path()), 0) << "a removed file is still held open";

  t.dir.MakeDir("assets/live.txt");
  EXPECT_EQ(t.Get("/assets/live.txt").status, 301);
}

TEST(ParseRange, ReadsTheRangeSyntax) {
  std::vector<ByteRange> out;
  EXPECT_EQ(ParseRange("bytes=0-0, 2-3 ,-1", 10, out), RangeResult::kOk);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].start, 9u);
  EXPECT_EQ(ParseRange("bytes=10-", 10, out), RangeResult::kNoOverlap);
  EXPECT_EQ(ParseRange("bytes=-0", 10, out), RangeResult::kNoOverlap);
  for (const std::string bad : {"bytes=-", "bytes=1", "bytes=a-b", "bytes=--1",
                                "bytes=99999999999999999999-", "nonsense"}) {
    EXPECT_NE(ParseRange(bad, 10, out), RangeResult::kOk) << bad;
  }
}

}  // namespace
}  // namespace corvale::http
