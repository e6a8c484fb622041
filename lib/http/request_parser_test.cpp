/*
 * Feeds literal byte strings to RequestParser and checks the requests it yields, its state and its
 * error status. The tests share one protocol: Put takes the unread bytes and returns how many it
 * consumed, the caller drops those and offers the rest again, and Take hands over a finished
 * request and readies the parser for the next. ParseAll wraps that loop and can run an input whole
 * or byte by byte, which lets the case tables show that the outcome does not depend on how the
 * bytes were split.
 */
#include "lib/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvale::http {
namespace {

// What a parser made of some bytes: the requests it finished, its state after the last of them
// and the error status.
struct Parsed {
  std::vector<Request> requests;
  RequestParser::State state = RequestParser::State::kNeedMore;
  // Copied whatever the state is, so it is a reason for refusal only when state is kError.
  int status = 0;
};

// Feeds `bytes` to a parser, all at once or one byte at a time, as a connection would (the
// bytes it does not consume are offered again with the next ones), taking each finished request.
Parsed ParseAll(std::string_view bytes, bool one_at_a_time,
                std::uint64_t max_body_size = 32 << 20) {
  RequestParser p(max_body_size);
  Parsed out;
  std::string pending;
  std::size_t next = 0;
  while (true) {
    const std::size_t n =
        one_at_a_time ? std::min<std::size_t>(1, bytes.size() - next) : bytes.size() - next;
    pending.append(bytes.substr(next, n));
    next += n;
    // What Put did not consume stays at the front of pending. For a lone CR it returns 0, so the
    // next round offers CR and LF together.
    pending.erase(0, p.Put(pending));
    // One Put stops at the end of a request even when more follow, so the rest must be offered
    // again after each Take; with all bytes given at once, no later round would do it.
    while (p.state() == RequestParser::State::kDone) {
      out.requests.push_back(p.Take());
      pending.erase(0, p.Put(pending));
    }
    if (p.state() == RequestParser::State::kError || next == bytes.size()) break;
  }
  // Read after the last Take, so input that ends exactly with a request reports kNeedMore, not
  // kDone.
  out.state = p.state();
  out.status = p.error_status();
  return out;
}

TEST(RequestParser, ReadsPipelinedRequestsAndKeepsTheRawHead) {
  const std::string first = "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: s\r\n\r\n";
  // Two chunks, the second with an extension that is to be ignored: 3 bytes "abc" and 2 bytes "de"
  // make the body "abcde".
  const std::string second =
      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n";
  const std::string third = "GET / HTTP/1.0\r\n\r\n";
  const std::string all = first + second + third;
  RequestParser p;
  std::size_t pos = 0;
  // Put is offered everything that is left but stops at the end of the first request, so pos then
  // points at the second.
  pos += p.Put(std::string_view(all).substr(pos));
  ASSERT_EQ(p.state(), RequestParser::State::kDone);
  Request r = p.Take();
  EXPECT_EQ(r.method, "GET");
  // The path is percent-decoded (%20 becomes a space) and cut off before the query, while raw_head
  // below keeps the bytes as sent.
  EXPECT_EQ(r.path, "/a b");
  EXPECT_EQ(r.raw_query, "x=1");
  EXPECT_EQ(r.raw_head, first);
  EXPECT_EQ(r.headers.Get("authorization"), "s");
  EXPECT_TRUE(r.keep_alive);

  pos += p.Put(std::string_view(all).substr(pos));
  ASSERT_EQ(p.state(), RequestParser::State::kDone);
  r = p.Take();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "abcde");

  pos += p.Put(std::string_view(all).substr(pos));
  ASSERT_EQ(p.state(), RequestParser::State::kDone);
  r = p.Take();
  EXPECT_EQ(r.version, 10);
  // HTTP/1.0 closes by default, and this request has no Connection header to ask otherwise.
  EXPECT_FALSE(r.keep_alive);
  // The three counts add up to the whole input, so no byte was skipped or read twice between
  // requests.
  EXPECT_EQ(pos, all.size());
}

TEST(RequestParser, AcceptsBytesOneAtATime) {
  const std::string req = "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody";
  RequestParser p;
  std::string pending;
  for (const char c : req) {
    pending += c;
    pending.erase(0, p.Put(pending));
    ASSERT_NE(p.state(), RequestParser::State::kError);
  }
  ASSERT_EQ(p.state(), RequestParser::State::kDone);
  const Request r = p.Take();
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.raw_head, req.substr(0, req.size() - 4));
}

TEST(RequestParser, KeepsTheWholeHeadWhenItArrivesInPieces) {
  const std::string head = "GET /a HTTP/1.1\r\nHost: a\r\nX-Forwarded-Prefix: /p\r\n\r\n";
  // Cuts at each inner position, so one cut falls between a CR and its LF and others inside names
  // and values.
  for (std::size_t split = 1; split < head.size(); ++split) {
    RequestParser p;
    std::string pending = head.substr(0, split);
    pending.erase(0, p.Put(pending));
    pending += head.substr(split);
    pending.erase(0, p.Put(pending));
    ASSERT_EQ(p.state(), RequestParser::State::kDone) << split;
    EXPECT_EQ(p.Take().raw_head, head) << split;
  }
}

TEST(RequestParser, RefusesBadRequests) {
  const std::string big_head =
      "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  const struct {
    std::string in;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", 413},
      {big_head, 431},
      // Only one empty line is skipped before a request line, and line ends are CRLF.
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"\r\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      // Continuation lines (obs-fold), in the head and in a trailer.
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX:\r\n b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\n  \r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost:\r\n h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\r\n b\r\n\r\n",
       400},
      // HTTP/1.0 has no transfer codings, so its framing cannot be trusted.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    for (const bool one_at_a_time : {false, true}) {
      // Only big_head is this long; one byte at a time it would take over a million Put calls.
      if (one_at_a_time && c.in.size() > 4096) continue;
      // With a limit of 10, the case that declares Content-Length: 100 is refused with 413
      // although no body byte follows: the declared length is enough.
      const Parsed got = ParseAll(c.in, one_at_a_time, /*max_body_size=*/10);
      EXPECT_EQ(got.requests.size(), 0u) << c.in.substr(0, 80) << one_at_a_time;
      EXPECT_EQ(got.state, RequestParser::State::kError) << c.in.substr(0, 80) << one_at_a_time;
      EXPECT_EQ(got.status, c.status) << c.in.substr(0, 80) << one_at_a_time;
    }
  }
}

TEST(RequestParser, SkipsOneEmptyLineBeforeARequestLine) {
  const std::string get_a = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string get_b = "GET /b HTTP/1.0\r\n\r\n";
  // The 2 body bytes are added in the table; a CRLF after "ok" lies outside the body and counts as
  // the empty line before the next request.
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n";
  const struct {
    std::string in;
    std::vector<std::string> targets;
  } cases[] = {
      {"\r\n" + get_a, {"/a"}},
      {get_a + "\r\n" + get_b, {"/a", "/b"}},
      {"\r\n" + get_a + "\r\n" + get_b, {"/a", "/b"}},
      {post + "ok\r\n" + get_a, {"/p", "/a"}},
      {get_a + get_b, {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    for (const bool one_at_a_time : {false, true}) {
      const Parsed got = ParseAll(c.in, one_at_a_time);
      EXPECT_EQ(got.state, RequestParser::State::kNeedMore) << c.in << one_at_a_time;
      ASSERT_EQ(got.requests.size(), c.targets.size()) << c.in << one_at_a_time;
      for (std::size_t i = 0; i < c.targets.size(); ++i) {
        const Request& r = got.requests[i];
        EXPECT_EQ(r.target, c.targets[i]) << c.in << one_at_a_time;
        // The skipped line is no part of the head the recovery shows.
        EXPECT_TRUE(r.raw_head.starts_with(r.method + " " + r.target + " ")) << r.raw_head;
      }
    }
  }
  // A lone CR waits for its line feed.
  RequestParser p;
  EXPECT_EQ(p.Put("\r"), 0u);
  EXPECT_EQ(p.state(), RequestParser::State::kNeedMore);
}

TEST(RequestParser, KeepsAValueWithInnerSpacesAndTabs) {
  // Spaces and tabs inside a value, and a field that ends the head right after its line end,
  // are no continuation lines.
  const Parsed got = ParseAll("GET / HTTP/1.1\r\nHost: h\r\nX: a \t b\t\r\nY:  c \r\n\r\n", false);
  ASSERT_EQ(got.requests.size(), 1u);
  // Blanks around the value are trimmed, the tab included; the inner ones stay as sent.
  EXPECT_EQ(got.requests[0].headers.Get("X"), "a \t b");
  EXPECT_EQ(got.requests[0].headers.Get("Y"), "c");
}

TEST(RequestParser, TellsWhenTheClientWaitsForContinue) {
  RequestParser p;
  p.Put("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The head is complete but 2 body bytes are missing: HeaderDone tells this wait from one for
  // more of the head.
  EXPECT_EQ(p.state(), RequestParser::State::kNeedMore);
  EXPECT_TRUE(p.HeaderDone());
  EXPECT_TRUE(p.ExpectsContinue());
  p.Put("ok");
  EXPECT_EQ(p.state(), RequestParser::State::kDone);
}

}  // namespace
}  // namespace corvale::http

namespace corvale::http {
namespace {

TEST(RequestParser, DropsTrailerFields) {
  RequestParser p;
  p.Put(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\nAuthorization: Basic eDp5\r\nHost: other\r\nCookie: s=1\r\n\r\n");
  ASSERT_EQ(p.state(), RequestParser::State::kDone);
  const Request r = p.Take();
  EXPECT_EQ(r.body, "ok");
  EXPECT_FALSE(r.headers.Has("Authorization"));
  EXPECT_FALSE(r.headers.Has("Cookie"));
  // Merging the trailer into the headers would make this 2.
  EXPECT_EQ(r.headers.Count("Host"), 1u);
}

TEST(RequestParser, LetsThePolicyKeepOrDropEachBody) {
  std::vector<std::string> asked;
  // The plan's limit decides here, not the 1 << 20 given first: 5 bytes against 4 for /keep and 9
  // against 8 for /drop both give 413. The path is already parsed when the policy is asked.
  RequestParser p(1 << 20, RequestParser::kMaxHeadSize, [&](const Request& r) {
    asked.push_back(r.path);
    return r.path == "/keep" ? BodyPlan{.keep = true, .limit = 4}
                             : BodyPlan{.keep = false, .limit = 8};
  });
  const struct {
    std::string request;
    RequestParser::State state;
    std::string body;
  } cases[] = {
      {"POST /keep HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd",
       RequestParser::State::kDone, "abcd"},
      {"POST /drop HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n12345678",
       RequestParser::State::kDone, ""},
      {"POST /drop HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       RequestParser::State::kDone, ""},
      {"GET /none HTTP/1.1\r\nHost: h\r\n\r\n", RequestParser::State::kDone, ""},
      {"POST /keep HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde",
       RequestParser::State::kError, ""},
      {"POST /drop HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       RequestParser::State::kError, ""},
  };
  for (const auto& c : cases) {
    // Resets the parser even when no request is finished; without it the last case would start in
    // the error left by the one before.
    p.Take();
    p.Put(c.request);
    ASSERT_EQ(p.state(), c.state) << c.request;
    if (c.state == RequestParser::State::kDone) {
      // A dropped body is still read to its end and held to its limit, but arrives empty.
      EXPECT_EQ(p.Take().body, c.body) << c.request;
    } else {
      EXPECT_EQ(p.error_status(), 413) << c.request;
    }
  }
  // Asked once for each request that has a body, never for one without.
  EXPECT_EQ(asked, (std::vector<std::string>{"/keep", "/drop", "/drop", "/keep", "/drop"}));
}

}  // namespace
}  // namespace corvale::http
