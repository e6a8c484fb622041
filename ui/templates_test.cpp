/*
 * Guards the page templates: the compiled-in tree equals the files on disk, the files keep their
 * exact sizes and layout, the block tags keep their order and whitespace control, and the
 * integrity digests match the Bootstrap package. ReadFile supplies the disk side of every test,
 * and Shell runs the outside tools that the digest test needs. Sizes and tags are pinned, so an
 * edit to a template usually needs a matching edit here.
 */
#include "ui/templates.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvale::ui {
namespace {

// The source path is fixed at compile time, so the tests need the source tree in that place when
// they run.
const std::string kDir = std::string(CORVALE_SOURCE_PATH) + "/ui/templates/";

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line ends as they are, which the byte comparison and the size checks need. A
  // file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Templates, CompiledInTreeHoldsTheFilesOnDisk) {
  const tmpl::FileTree& tree = TemplateFiles();
  EXPECT_TRUE(tree.IsDir("templates"));
  // The count catches an extra file in the tree; the loop catches a missing or differing one.
  ASSERT_EQ(tree.files().size(), 3u);
  for (const char* name : {"base.html.twig", "index.html.twig", "layout.html.twig"}) {
    auto in_tree = tree.Open(std::string("templates/") + name);
    ASSERT_TRUE(in_tree) << name;
    EXPECT_EQ(*in_tree, ReadFile(kDir + name)) << name;
  }
}

TEST(Templates, FilesHaveTheirSizesAndPlainLayout) {
  const std::map<std::string, std::size_t> sizes = {
      {"base.html.twig", 505}, {"layout.html.twig", 943}, {"index.html.twig", 589}};
  for (const auto& [name, size] : sizes) {
    const std::string text = ReadFile(kDir + name);
    EXPECT_EQ(text.size(), size) << name;
    EXPECT_NE(text.back(), '\n') << name << " ends with a line end";
    EXPECT_EQ(text.find('\r'), std::string::npos) << name;
    EXPECT_EQ(text.find('\t'), std::string::npos) << name;
    std::istringstream lines(text);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      const std::size_t indent = line.find_first_not_of(' ');
      // The one continuation line of the viewport meta element lines its attribute up with the
      // one above; every other line is indented by whole levels of four spaces.
      if (line.starts_with("          content=")) continue;
      // A blank line counts as indent 0. An indent of 8 passes, since 8 % 4 is 0, while 6 leaves 2
      // and fails; the skipped continuation line has 10 spaces and would also leave 2.
      EXPECT_EQ(indent == std::string::npos ? 0 : indent % 4, 0u) << name << ":" << n;
      EXPECT_FALSE(line.ends_with(" ")) << name << ":" << n;
    }
  }
}

// Every block tag, in order, as written: "{%- block NAME %}" and the like.
std::vector<std::string> BlockTags(const std::string& text) {
  // Matches opening and closing tags with an optional dash on either side and exactly one space
  // inside each delimiter. A tag spaced differently is not collected, so the list comparisons
  // fail.
  static const std::regex tag(R"(\{%-? (end)?block( \w+)? -?%\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator();
       ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(Templates, BlockStructureAndWhitespaceControl) {
  const std::string base = ReadFile(kDir + "base.html.twig");
  const std::string layout = ReadFile(kDir + "layout.html.twig");
  const std::string index = ReadFile(kDir + "index.html.twig");

  std::vector<std::string> want_base;
  for (const char* b : {"meta", "js", "css", "body", "jsbottom"}) {
    // Each block must be empty, with its two tags touching. The outer dashes trim the whitespace
    // around the pair, so a block that no child fills leaves no blank line in the page. The loop
    // also builds the expected tag list, so the order of the names matters.
    EXPECT_NE(base.find(std::string("{%- block ") + b + " %}{% endblock -%}"), std::string::npos)
        << b;
    want_base.push_back(std::string("{%- block ") + b + " %}");
    want_base.push_back("{% endblock -%}");
  }
  EXPECT_EQ(BlockTags(base), want_base);
  EXPECT_NE(base.find("<title>{{ title }}</title>"), std::string::npos);

  EXPECT_TRUE(layout.starts_with("{% extends \"base.html.twig\" %}\n"));
  // The list is flat although the blocks nest: `left`, `middle` and `right` sit inside `body`, so
  // the last two entries close `right` and then `body`.
  const std::vector<std::string> want_layout = {
      "{%- block css %}",  "{% endblock -%}",     "{%- block js %}", "{% endblock -%}",
      "{%- block body %}", "{%- block left -%}",  "{% endblock -%}", "{%- block middle -%}",
      "{% endblock -%}",   "{%- block right -%}", "{% endblock -%}", "{% endblock -%}"};
  EXPECT_EQ(BlockTags(layout), want_layout);
  for (const char* b : {"left", "middle", "right"}) {
    EXPECT_NE(layout.find(std::string("{%- block ") + b + " -%}{% endblock -%}\n"),
              std::string::npos)
        << b;
  }

  EXPECT_TRUE(index.starts_with("{% extends \"layout.html.twig\" %}\n"));
  // The index page fills only `middle`; everything else comes from the two templates it extends.
  EXPECT_EQ(BlockTags(index), (std::vector<std::string>{"{%- block middle %}", "{% endblock -%}"}));
  EXPECT_TRUE(index.ends_with("\n{% endblock -%}"));
}

// Runs a shell command; its standard output, or nullopt when it fails.
std::optional<std::string> Shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A non-zero exit status discards whatever was already read, so callers never see partial output
  // as a result.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// The integrity digests in the layout are those of the files in the bootstrap@5.1.3 package.
// The package comes from $CORVALE_BOOTSTRAP_TGZ or from npm's local cache (npm pack --offline,
// which never goes to the network); without either the check is skipped. To fill the cache:
// npm cache add bootstrap@5.1.3
TEST(Templates, BootstrapDigestsMatchThePackage) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/corvale-bootstrap-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The skip and the fatal assertions below return early from the test; the destructor removes the
  // directory on those paths too.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  std::string tgz;
  // A variable set to an empty string counts as not given.
  if (const char* given = std::getenv("CORVALE_BOOTSTRAP_TGZ"); given != nullptr && *given) {
    tgz = given;
  } else {
    auto packed =
        Shell("cd '" + dir + "' && npm pack bootstrap@5.1.3 --offline --silent 2>/dev/null");
    if (!packed)
      GTEST_SKIP() << "bootstrap@5.1.3 is not in npm's cache (npm cache add bootstrap@5.1.3)";
    // npm pack names the archive after the package and version and writes it to the current
    // directory, hence the `cd` in the command.
    tgz = dir + "/bootstrap-5.1.3.tgz";
  }
  ASSERT_TRUE(Shell("tar -xzf '" + tgz + "' -C '" + dir + "'")) << "cannot unpack " << tgz;

  const std::string layout = ReadFile(kDir + "layout.html.twig");
  // Each pattern leaves the host open but pins the version and path, and captures the integrity
  // value, which must directly follow the address attribute.
  const std::map<std::string, std::regex> files = {
      {"dist/css/bootstrap.min.css",
       std::regex(
           R"re(href="https://[^"]*/bootstrap@5\.1\.3/dist/css/bootstrap\.min\.css" integrity="([^"]*)")re")},
      {"dist/js/bootstrap.bundle.min.js",
       std::regex(
           R"re(src="https://[^"]*/bootstrap@5\.1\.3/dist/js/bootstrap\.bundle\.min\.js" integrity="([^"]*)")re")},
  };
  for (const auto& [file, pattern] : files) {
    // npm archives unpack under `package/`. The integrity format is the base64 of the raw digest,
    // hence -binary, and -w0 keeps the output free of line breaks that would spoil the comparison.
    auto digest =
        Shell("openssl dgst -sha384 -binary '" + dir + "/package/" + file + "' | base64 -w0");
    ASSERT_TRUE(digest) << "cannot digest " << file;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(layout, m, pattern)) << file << " is not referred to";
    EXPECT_EQ(m[1].str(), "sha384-" + *digest) << file;
  }
}

}  // namespace
}  // namespace corvale::ui
