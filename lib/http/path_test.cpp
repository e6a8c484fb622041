/*
 * Checks the path helpers and ParseTarget with tables of inputs and expected results, without a
 * server or a connection. The Path tests call one helper at a time; the Target tests cover the
 * split into path and query, which relies on the same decoder. Each table loop prints its input on
 * a failure, so the row can be found.
 */
#include "lib/http/path.hpp"

#include <gtest/gtest.h>

#include "lib/http/request.hpp"

namespace corvale::http {
namespace {

// Covers ".." at a root, where it is dropped, against ".." in a relative path, where it has to
// stay once nothing is left to remove.
TEST(Path, CleansLexically) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../x", "/x"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"./", "."},
      {"/..", "/"},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Path, DecodesPercentEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/a%20b", "/a b"},   {"/%2e%2E/x", "/../x"},
      {"/a%2fb", "/a/b"},   {"/%00", std::string("/\0", 2)},
      {"/plain", "/plain"}, {"/%C3%A9", "/\xc3\xa9"},
  };
  // The optional is compared as a whole, so a refused input fails the row instead of being
  // dereferenced.
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

TEST(Path, RejectsMalformedEscapes) {
  for (const std::string bad : {"/%", "/%2", "/%zz", "/%g0", "/a%2"}) {
    EXPECT_FALSE(PercentDecode(bad)) << bad;
  }
}

TEST(Path, EscapesForLocations) {
  // CR and LF must come out encoded, or a path could end the Location header early and start
  // another.
  EXPECT_EQ(EscapePath("/a b/\r\n?#%"), "/a%20b/%0D%0A%3F%23%25");
  EXPECT_EQ(EscapePath("/caf\xc3\xa9/x:y"), "/caf%C3%A9/x:y");
  EXPECT_EQ(EscapePath("x:y", true), "x%3Ay");
  // The "%41" stays as it is, while the space and the line end are encoded.
  EXPECT_EQ(EscapeQuery("a=1&b=%41 \r\n"), "a=1&b=%41%20%0D%0A");
}

TEST(Path, BaseNames) {
  EXPECT_EQ(BaseName("/a/b"), "b");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

TEST(Target, SplitsPathAndQuery) {
  const struct {
    std::string method, target, path, query;
  } cases[] = {
      {"GET", "/", "/", ""},
      {"GET", "/?a=1", "/", "a=1"},
      {"GET", "/a%20b?x=%20", "/a b", "x=%20"},
      {"GET", "/p?", "/p", ""},
      {"GET", "http://example.test/x?y", "/x", "y"},
      {"GET", "HTTP://example.test", "/", ""},
      {"OPTIONS", "*", "*", ""},
      {"CONNECT", "example.test:443", "", ""},
      {"GET", "/a#frag", "/a", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    // Stops at the first refused target, since the two outputs mean nothing then.
    ASSERT_TRUE(ParseTarget(c.method, c.target, path, query)) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(Target, RejectsOtherForms) {
  // The first three fail on their form; the last two have a good form but fail in the
  // percent-decoder.
  for (const std::string bad : {"", "a/b", "ftp://x/y", "/%zz", "/%"}) {
    std::string path, query;
    EXPECT_FALSE(ParseTarget("GET", bad, path, query)) << bad;
  }
}

}  // namespace
}  // namespace corvale::http
