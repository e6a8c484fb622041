#include "lib/http/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvale::http {
namespace {

TEST(Router, MatchesStaticParameterAndCatchAllRoutesInThatOrder) {
  Router r;
  for (const char* pattern :
       {"/domains", "/domains/new", "/domains/:domain", "/domains/:domain/mailboxes",
        "/mailboxes/:address", "/a/:x/b", "/a/b/:y", "/files/*path"}) {
    r.Add("GET", pattern, {Handler{pattern, nullptr}});
  }
  const struct {
    std::string path, pattern, params;  // params as "name=value;..."
  } cases[] = {
      {"/domains", "/domains", ""},
      {"/domains/new", "/domains/new", ""},  // a static segment wins over a parameter
      {"/domains/example.com", "/domains/:domain", "domain=example.com"},
      {"/domains/ex ample", "/domains/:domain", "domain=ex ample"},  // decoded text, as it came
      {"/domains/example.com/mailboxes", "/domains/:domain/mailboxes", "domain=example.com"},
      {"/mailboxes/a@b.c", "/mailboxes/:address", "address=a@b.c"},
      {"/a/b/b", "/a/b/:y", "y=b"},  // the first differing segment decides: static first
      {"/a/c/b", "/a/:x/b", "x=c"},
      {"/files/x/y", "/files/*path", "path=/x/y"},
      {"/domains//mailboxes", "", ""},  // a parameter is never empty
      {"/domains/", "", ""},
      {"/domains/a/b", "", ""},
      {"/mailboxes", "", ""},
  };
  for (const auto& c : cases) {
    const auto m = r.Find("GET", c.path);
    if (c.pattern.empty()) {
      EXPECT_FALSE(m) << c.path;
      continue;
    }
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->route->pattern, c.pattern) << c.path;
    std::string params;
    for (const auto& p : m->params) params += (params.empty() ? "" : ";") + p.key + "=" + p.value;
    EXPECT_EQ(params, c.params) << c.path;
  }
  EXPECT_FALSE(r.Find("POST", "/domains/x"));
  // Trailing slashes redirect to the route's own form, with parameters too.
  EXPECT_EQ(r.TrailingSlashRedirect("GET", "/domains/x/"), "/domains/x");
  EXPECT_EQ(r.TrailingSlashRedirect("GET", "/domains/"), "/domains");
}

// Routes of other lengths added between them must not hide which of two same-length routes is
// the more static, whatever the order they come in.
TEST(Router, PrefersTheStaticSegmentWhateverOrderTheRoutesCameIn) {
  const std::vector<std::string> patterns = {"/:a/:b", "/:a", "/:a/x", "/:a/:b/:c", "/:a/x/y"};
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  do {
    Router r;
    std::string added;
    for (const std::size_t i : order) {
      r.Add("GET", patterns[i], {Handler{patterns[i], nullptr}});
      added += patterns[i] + " ";
    }
    const auto two = r.Find("GET", "/k/x");
    ASSERT_TRUE(two) << added;
    EXPECT_EQ(two->route->pattern, "/:a/x") << added;
    const auto three = r.Find("GET", "/k/x/y");
    ASSERT_TRUE(three) << added;
    EXPECT_EQ(three->route->pattern, "/:a/x/y") << added;
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace corvale::http
