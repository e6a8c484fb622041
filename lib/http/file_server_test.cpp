/*
 * Drives a static file server over HTTP connections and calls its range parser and merger
 * directly. Each server test builds a fresh Tree, which writes a small set of files to a temporary
 * directory, gives some of them one fixed modification time, mounts the served directory and
 * starts a TCP server. The test then sends raw requests, mostly through Get, and compares status,
 * headers and body. The ParseRange tests need no server: they pass header values and range lists
 * to the functions and compare the outcome as text made by Show.
 */
#include "lib/http/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/engine.hpp"
#include "lib/http/file_cache.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/test_client.hpp"

namespace corvale::http {
namespace {

using testing::TempDir;
using testing::TestServer;

constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The same instant as kMtime in the form HTTP headers use; the two must change together, since
// tests compare Last-Modified with this text.
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

void SetMtime(const std::string& path) {
  // Access time first, then modification time. The nanoseconds are zero because HTTP dates carry
  // whole seconds, and the conditional tests need the file time and the header date to be equal.
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// 100 000 bytes of text, each byte telling its place: "0123456789" repeated.
std::string LongText() {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "0123456789";
  return text;
}

// A directory tree with a secret beside the served directory.
struct Tree {
  // Declared first because root is built from its path, and so destroyed last, after the server
  // and the engine that read from it.
  TempDir dir;
  std::string root = dir.path() + "/assets";
  std::unique_ptr<Engine> engine = Engine::New();
  std::unique_ptr<TestServer> server;

  Tree() {
    SetMode(Mode::kRelease);
    // Lies beside assets, so a body with this text proves that a request got out of the served
    // directory.
    dir.Write("secret.txt", "secret");
    dir.Write("assets/notes.txt", "notes");
    dir.Write("assets/digits.txt", "0123456789");
    dir.Write("assets/long.txt", LongText());
    // The explicit length is needed because the data begins with a NUL byte; built from the bare
    // literal the string would be empty.
    dir.Write("assets/data.bin", std::string("\x00\x01\x02\x03", 4));
    // This name and the next have no extension, so the content type expected for them has to come
    // from their bytes.
    dir.Write("assets/readme", "plain words");
    dir.Write("assets/page", "<!doctype html><p>");
    dir.Write("assets/css/app.css", "body{}");
    dir.Write("assets/css/index.html", "<p>css index</p>");
    dir.MakeDir("assets/empty");
    // Runs after all the writes, because creating an entry renews the modification time of the
    // directory that holds it.
    for (const char* p : {"assets/digits.txt", "assets/empty", "assets/css/app.css",
                          "assets/css/index.html", "assets"}) {
      SetMtime(dir.path() + "/" + p);
    }
    // One prefix has a trailing slash and the other has none. The second names a directory that is
    // not created, so requests below /gone must end in 404.
    engine->Static("/assets/", root);
    engine->Static("/gone", dir.path() + "/missing-dir");
    server = TestServer::Tcp(*engine);
  }

  // Sends one request and returns its answer. The headers text is pasted in as it stands, so each
  // header line must bring its own line end; the blank line that closes the head is added here.
  // The target is not escaped either, which lets tests send dot segments and backslashes.
  testing::RawResponse Get(const std::string& target, const std::string& headers = "",
                           const std::string& method = "GET") {
    // A HEAD answer may state a Content-Length with no body behind it, so the client is told which
    // kind of answer to read.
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
  // The 404 for a directory without an index still carries the modification time of that
  // directory.
  const auto listing = t.Get("/assets/empty/");
  EXPECT_EQ(listing.headers.Get("Last-Modified"), kLastModified);
  const auto file = t.Get("/assets/digits.txt");
  EXPECT_EQ(file.headers.Get("Last-Modified"), kLastModified);
  EXPECT_EQ(file.headers.Get("Accept-Ranges"), "bytes");
}

// A dot segment is not refused as such: /assets/../notes.txt answers with the file in assets,
// while the same route to secret.txt finds nothing there. The other cases hide the dots or slashes
// behind escapes or a backslash. The NUL cases make sure a name is not cut short at %00, which
// would turn notes.txt%00.css into notes.txt.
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

// digits.txt has 10 bytes and byte n is the digit n, so a body shows which bytes were sent. A
// suffix counts from the end, so -3 means 7-9, and an end past the file is cut back to 9. A
// readable range outside the file gives 416 with the size, an unreadable one gives 416 without it,
// and an unknown unit is ignored.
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
      // Overlapping and touching ranges are joined; one range left is a single part.
      {"bytes=0-9,0-9", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=4-5,0-1,2-3", 206, "bytes 0-5/10", "012345"},
      {"bytes=-2,7-8", 206, "bytes 7-9/10", "789"},
      // Two parts with their heads would be more than the whole file.
      {"bytes=0-1,5-6", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    const auto r = t.Get("/assets/digits.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  // The parts of a multipart answer follow the order of the file.
  const auto multi = t.Get("/assets/long.txt", "Range: bytes=5-6,0-1,1-1\r\n");
  // Byte 1-1 lies inside 0-1, so three requested ranges become two parts, and 5-6 comes last
  // although it was asked for first. The long file is needed here, because for ten bytes two parts
  // would outweigh the whole file.
  EXPECT_EQ(multi.status, 206);
  const std::string type(multi.headers.Get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is the server's choice, so it is read from the header and the expected body is
  // built around it. The check above guarantees that the first equals sign is the one before the
  // boundary.
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + b +
                            "\r\nContent-Range: bytes 0-1/100000\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            b +
                            "\r\nContent-Range: bytes 5-6/100000\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n56\r\n--" +
                            b + "--\r\n");
  // The length covers the boundaries and part heads as well as the file bytes.
  EXPECT_EQ(multi.headers.Get("Content-Length"), std::to_string(multi.body.size()));
}

// "bytes=" and `count` ranges made by `range` from their index.
std::string ManyRanges(int count, const std::function<std::string(int)>& range) {
  std::string value = "bytes=";
  for (int i = 0; i < count; ++i) value += (i == 0 ? "" : ",") + range(i);
  return value;
}

TEST(FileServer, ManyRangesDoNotMakeALargeAnswer) {
  Tree t;
  const std::string file = LongText();
  // Gives 0-0, 2-2, 4-4 and so on. The unused byte between neighbours keeps them from touching, so
  // joining leaves each one a part of its own.
  const auto byte = [](int i) { return std::to_string(2 * i) + "-" + std::to_string(2 * i); };
  const auto same = [](int) { return std::string("0-999"); };
  // Up to the limit, ranges are served; 100 parts with their heads still weigh less than the
  // file.
  auto r = t.Get("/assets/long.txt", "Range: " + ManyRanges(100, byte) + "\r\n");
  EXPECT_EQ(r.status, 206);
  // Each part head has one Content-Range line and the file holds nothing but digits, so counting
  // that text in the body counts the parts.
  std::size_t parts = 0;
  for (auto at = r.body.find("Content-Range: "); at != std::string::npos;
       at = r.body.find("Content-Range: ", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, 100u);
  EXPECT_LT(r.body.size(), file.size());
  // Past the limit, counted before joining, the whole file is sent.
  for (const auto& value : {ManyRanges(101, byte), ManyRanges(101, same),
                            ManyRanges(50000, [](int) { return std::string("1-1"); })}) {
    // The longest value is about 200 000 characters, so this also needs the server to accept a
    // request head of that size. Failure messages show just the start of it.
    r = t.Get("/assets/long.txt", "Range: " + value + "\r\n");
    EXPECT_EQ(r.status, 200) << value.substr(0, 40);
    EXPECT_EQ(r.headers.Get("Content-Range"), "") << value.substr(0, 40);
    EXPECT_EQ(r.body.size(), file.size()) << value.substr(0, 40);
  }
  // The same range asked for again and again is one part.
  r = t.Get("/assets/long.txt", "Range: " + ManyRanges(100, same) + "\r\n");
  // A hundred ranges are still within the limit, so they are joined. The one part left is sent
  // plainly, with Content-Range in the answer's own headers and no multipart wrapping.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers.Get("Content-Range"), "bytes 0-999/100000");
  EXPECT_EQ(r.body, file.substr(0, 1000));
}

// The first date and the two older spellings below it name the same second as kMtime, so all three
// give 304, while an unreadable date is ignored. If-None-Match outranks If-Modified-Since: the tag
// does not match, so the file is sent although the date alone would give 304. If-Range keeps the
// range only when its date fits the file; otherwise the whole file goes out.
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
    // A 304 has no body, so there is no type to state.
    if (c.status == 304) {
      EXPECT_FALSE(r.headers.Has("Content-Type")) << c.headers;
    }
  }
  // Without the condition this directory answers 404; a matching date turns that into 304.
  EXPECT_EQ(t.Get("/assets/empty/", "If-Modified-Since: " + kLastModified + "\r\n").status, 304);
}

TEST(FileServer, HeadHasTheHeadersOfGetAndNoBody) {
  Tree t;
  // A file, a directory with an index and one without, whose answer is a 404.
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
  // Both requests travel on one connection. Ten stray body bytes after the HEAD answer would stand
  // in front of the next one, and the second read would not give the notes.
  conn.Send(
      "HEAD /assets/digits.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /assets/notes.txt HTTP/1.1\r\nHost: "
      "t\r\n\r\n");
  ASSERT_TRUE(conn.Read(true));
  EXPECT_EQ(conn.Read()->body, "notes");
}

TEST(FileServer, StreamsLargeFilesWithTheirLength) {
  Tree t;
  // 3 << 20 is 3145728 bytes.
  std::string big(3 << 20, 'a');
  // Marks the first byte of each 4096-byte block with a letter that changes from block to block:
  // block 1 starts with b, block 25 with z, block 26 with a again. Swapped or lost blocks then
  // show up in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('a' + (i / 4096) % 26);
  t.dir.Write("assets/big.txt", big);
  const auto r = t.Get("/assets/big.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print both megabyte texts.
  EXPECT_TRUE(r.body == big);
}

// How many descriptors of this process name a removed file under `dir`.
int OpenRemovedFiles(const std::string& dir) {
  int n = 0;
  // Linux lists the open descriptors of a process here as links, and the link of an unlinked file
  // ends in " (deleted)". The test server runs in this process, so its files are among them.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may close between being listed and being read. With an error code the call then
    // returns an empty path, which matches nothing, instead of throwing.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with(dir) && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// Each answer is the file as it is now, whatever was served from that path before.
TEST(FileServer, AnswersTheFileAsItIsNow) {
  // One path is edited in place, replaced by a rename, given another time, removed and at last
  // made a directory. Each step makes anything kept from the step before out of date.
  Tree t;
  const std::string path = t.root + "/live.txt";
  t.dir.Write("assets/live.txt", "first");
  // Asked for twice, so the file has been served repeatedly before its first change.
  ASSERT_EQ(t.Get("/assets/live.txt").body, "first");
  ASSERT_EQ(t.Get("/assets/live.txt").body, "first");

  t.dir.Write("assets/live.txt", "edited in place");  // same file, new length
  auto r = t.Get("/assets/live.txt");
  EXPECT_EQ(r.body, "edited in place");
  // The new text has 15 bytes; a length remembered from "first" would be 5.
  EXPECT_EQ(r.headers.Get("Content-Length"), "15");

  t.dir.Write("assets/next.txt", "replaced");
  // The rename puts a different file under the same name, so a descriptor opened earlier would
  // still read the old text.
  ASSERT_EQ(::rename((t.root + "/next.txt").c_str(), path.c_str()), 0);
  EXPECT_EQ(t.Get("/assets/live.txt").body, "replaced");

  // Only the time changes here, not the contents; the 304 shows that the time is read afresh.
  SetMtime(path);
  EXPECT_EQ(t.Get("/assets/live.txt", "If-Modified-Since: " + kLastModified + "\r\n").status,
            304);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(t.Get("/assets/live.txt").status, 404);
  // The worker that answered has let the file go; one that served it earlier does once its
  // connection has closed, well before the file would expire unused.
  const auto deadline = std::chrono::steady_clock::now() + OpenFileCache::kKeepUnused / 2;
  // Files are let go on other threads, so the count is polled. The loop ends as soon as it reaches
  // zero, and the deadline keeps a failing test from hanging.
  while (OpenRemovedFiles(t.dir.path()) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(OpenRemovedFiles(t.dir.path()), 0) << "a removed file is still held open";

  // The name now belongs to a directory, so without a trailing slash it is redirected, as
  // /assets/css is.
  t.dir.MakeDir("assets/live.txt");
  EXPECT_EQ(t.Get("/assets/live.txt").status, 301);
}

// Ranges as "start+length" pairs, for readable expectations.
std::string Show(const std::vector<ByteRange>& ranges) {
  // The second number is a length and not an end: bytes 2-3 appear as 2+2.
  std::string out;
  for (const auto& r : ranges) {
    out += (out.empty() ? "" : " ") + std::to_string(r.start) + "+" + std::to_string(r.length);
  }
  return out;
}

// Repeat("0-0", 3) gives bytes=0-0,0-0,0-0. With an empty range only commas follow the equals
// sign, 499 of them for a count of 500.
std::string Repeat(const std::string& range, int count) {
  std::string out = "bytes=";
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + range;
  return out;
}

// Values are read against a body of 10 bytes. kOk with no ranges means the header is ignored. One
// range inside the body is enough for kOk, as bytes=10-,3-3 keeps 3+1; kNoOverlap needs all of
// them outside. The suffix -0 asks for no bytes and counts as outside, while -20 is cut to the
// whole body.
TEST(ParseRange, ReadsTheRangeSyntax) {
  const struct {
    std::string value;
    RangeResult result;
    std::string ranges;
  } cases[] = {
      {"", RangeResult::kOk, ""},
      {"items=0-1", RangeResult::kOk, ""},
      {"bytes=0-0, 2-3 ,-1", RangeResult::kOk, "0+1 2+2 9+1"},
      {"bytes=5-6,0-1,0-1", RangeResult::kOk, "5+2 0+2 0+2"},  // as asked: not merged
      {"bytes=8-100,-20", RangeResult::kOk, "8+2 0+10"},
      {"bytes=10-,3-3", RangeResult::kOk, "3+1"},
      {"bytes=10-", RangeResult::kNoOverlap, ""},
      {"bytes=-0", RangeResult::kNoOverlap, ""},
      {"bytes=,,0-0,,", RangeResult::kOk, "0+1"},
      // At most 100 ranges, counted as asked, those outside the body too; past that the header
      // is ignored. Empty list elements are no ranges.
      {Repeat("0-0", 100), RangeResult::kOk, Show(std::vector<ByteRange>(100, {0, 1}))},
      {Repeat("0-0", 101), RangeResult::kOk, ""},
      {Repeat("20-30", 100), RangeResult::kNoOverlap, ""},
      {Repeat("20-30", 101), RangeResult::kOk, ""},
      {Repeat("20-30", 100) + ",0-0", RangeResult::kOk, ""},
      {Repeat("", 500) + ",0-0", RangeResult::kOk, "0+1"},
      {Repeat("0-0", 101) + ",bad", RangeResult::kOk, ""},
  };
  for (const auto& c : cases) {
    // Starts with a leftover entry to show that ParseRange replaces the contents of the list, also
    // when it finds no ranges.
    std::vector<ByteRange> out{{7, 7}};
    EXPECT_EQ(ParseRange(c.value, 10, out), c.result) << c.value.substr(0, 60);
    EXPECT_EQ(Show(out), c.ranges) << c.value.substr(0, 60);
  }
  // One bad element spoils the header even after a good one. The long number does not fit in 64
  // bits, and "nonsense" has no unit at all, unlike items=0-1, which is merely ignored.
  std::vector<ByteRange> out;
  for (const std::string bad : {"bytes=-", "bytes=1", "bytes=a-b", "bytes=--1", "bytes=5-2",
                                "bytes=0-0,x", "bytes=99999999999999999999-", "nonsense"}) {
    EXPECT_EQ(ParseRange(bad, 10, out), RangeResult::kInvalid) << bad;
  }
}

// Entries are start and length, so {0, 2} stops just before byte 2 and touches {2, 2}. In the
// chain, sorting gives 0+1, 1+3, 4+2 and 8+2; the first three join to 0+6, and the gap at bytes 6
// and 7 keeps the last apart. A shorter range with the same start must not shrink the longer one.
TEST(ParseRange, MergesOverlappingAndTouchingRangesInFileOrder) {
  const struct {
    std::vector<ByteRange> in;
    std::string merged;
  } cases[] = {
      {{}, ""},
      {{{4, 2}}, "4+2"},
      {{{5, 2}, {0, 2}}, "0+2 5+2"},                  // sorted by start
      {{{0, 2}, {2, 2}}, "0+4"},                      // touching
      {{{0, 2}, {3, 2}}, "0+2 3+2"},                  // one byte apart
      {{{0, 5}, {1, 2}}, "0+5"},                      // inside
      {{{0, 3}, {2, 5}}, "0+7"},                      // overlapping
      {{{3, 1}, {3, 1}, {3, 1}}, "3+1"},              // the same again
      {{{3, 4}, {3, 1}}, "3+4"},                      // same start, shorter second
      {{{8, 2}, {0, 1}, {4, 2}, {1, 3}}, "0+6 8+2"},  // a chain joined through its middle
      {{{0, 10}, {9, 1}, {2, 3}}, "0+10"},
  };
  for (const auto& c : cases) {
    // MergeRanges works in place, so it gets a copy and the failure message can still show the
    // input.
    std::vector<ByteRange> ranges = c.in;
    MergeRanges(ranges);
    EXPECT_EQ(Show(ranges), c.merged) << Show(c.in);
  }
}

}  // namespace
}  // namespace corvale::http
