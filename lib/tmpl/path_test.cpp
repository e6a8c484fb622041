/*
 * Pins down the textual path rules with tables of inputs and expected results, without touching a
 * file system.
 */
#include "lib/tmpl/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvale::tmpl {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Path, CleansLikeAPath) {
  // Leading ".." elements stay in a relative path but vanish at the root: "a/../../b" gives
  // "../b", while "/../a" gives "/a".
  const std::vector<Case> cases = {
      {"", "."},        {".", "."},         {"a/b", "a/b"},          {"a//b", "a/b"},
      {"a/./b", "a/b"}, {"a/../b", "b"},    {"../a", "../a"},        {"a/../../b", "../b"},
      {"/../a", "/a"},  {"/", "/"},         {"//a//", "/a"},         {"a/b/..", "a"},
      {"./a/", "a"},    {"a/b/../..", "."}, {"/x/./y/../z", "/x/z"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinsAndCleans) {
  struct Join {
    std::string a, b, want;
  };
  // A second part with a leading slash does not replace the first: "a" and "/b" give "a/b".
  const std::vector<Join> cases = {
      {".", "index.html.twig", "index.html.twig"},
      {"sub", "../layout.html.twig", "layout.html.twig"},
      {"/srv/t", "x/../y", "/srv/t/y"},
      {"a", "/b", "a/b"},
      {".", "../../x", "../../x"},
      {"", "a//b", "a/b"},
      {"a", "", "a"},
  };
  for (const Join& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Path, TakesTheDirectoryPart) {
  // The directory part is cleaned too, so "a//b/c" gives "a/b".
  const std::vector<Case> cases = {
      {"index.html.twig", "."}, {"a/b.twig", "a"}, {"/b.twig", "/"}, {"a//b/c", "a/b"}};
  for (const Case& c : cases) EXPECT_EQ(DirPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvale::tmpl
