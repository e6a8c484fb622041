#include "lib/http/request_parser.hpp"

#include <gtest/gtest.h>

namespace corvale::http {
namespace {

TEST(RequestParser, ReadsPipelinedRequestsAndKeepsTheRawHead) {
  const std::string first = "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: s\r\n\r\n";
  const std::string second =
      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n";
  const std::string third = "GET / HTTP/1.0\r\n\r\n";
  const std::string all = first + second + third;
  RequestParser p;
  std::size_t pos = 0;
  pos += p.Put(std::string_view(all).substr(pos));
  ASSERT_EQ(p.state(), RequestParser::State::kDone);
  Request r = p.Take();
  EXPECT_EQ(r.method, "GET");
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
  EXPECT_FALSE(r.keep_alive);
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
  };
  for (const auto& c : cases) {
    RequestParser p(/*max_body_size=*/10);
    p.Put(c.in);
    EXPECT_EQ(p.state(), RequestParser::State::kError) << c.in.substr(0, 80);
    EXPECT_EQ(p.error_status(), c.status) << c.in.substr(0, 80);
  }
}

TEST(RequestParser, TellsWhenTheClientWaitsForContinue) {
  RequestParser p;
  p.Put("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(p.state(), RequestParser::State::kNeedMore);
  EXPECT_TRUE(p.HeaderDone());
  EXPECT_TRUE(p.ExpectsContinue());
  p.Put("ok");
  EXPECT_EQ(p.state(), RequestParser::State::kDone);
}

}  // namespace
}  // namespace corvale::http
