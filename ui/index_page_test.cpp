/*
 * Checks the index page without a server, from its context to the finished HTML. RenderIndex
 * builds a template set over the compiled-in files or those on disk, renders "index" into a
 * Response that gathers the bytes, and returns them. One test compares the whole page from both
 * sources with the same text, which also keeps the two sources in step. Another splits the page
 * with Lines and checks its layout line by line, so that a failure points to the rule that broke.
 */
#include "ui/index_page.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/tmpl/directory_loader.hpp"
#include "lib/tmpl/template_set.hpp"
#include "lib/tmpl/tree_loader.hpp"
#include "render/render.hpp"
#include "ui/templates.hpp"

namespace corvale::ui {
namespace {

// Shared by the whole-page text and the layout checks. It holds the element without indentation,
// which the tests put in front.
constexpr const char* kCss =
    R"(<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/bootstrap@5.1.3/dist/css/bootstrap.min.css" integrity="sha384-1BmE4kWBq78iYhFldvKuhfTAU6auU8tT94WrHftjDbrCEXSU1oBoqyl2QvZ6jIW3" crossorigin="anonymous">)";
constexpr const char* kJs =
    R"(<script src="https://cdn.jsdelivr.net/npm/bootstrap@5.1.3/dist/js/bootstrap.bundle.min.js" integrity="sha384-ka7Sk0Gln4gmtz2MlQnikT1wXgYsOg+OMhuP+IlRH9sENBO0LRn5q+8nbTov4+1p" crossorigin="anonymous"></script>)";

// Drops headers and reports them as empty, so just the body and the number of writes can be
// checked.
class Response final : public render::ResponseWriter {
 public:
  std::string Header(std::string_view) const override { return {}; }
  void SetHeader(std::string_view, std::string_view) override {}
  std::expected<void, base::Error> Write(std::string_view bytes) override {
    body.append(bytes);
    ++writes;
    return {};
  }
  std::string body;
  int writes = 0;
};

// Splits at newlines and keeps empty pieces: "a\n\nb" gives "a", "" and "b". A final newline would
// add an empty last piece, and an empty string gives one empty line, so the result has at least
// one element.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The index page as the handler renders it, through a set like the server's in release mode
// (compiled-in files) or in debug mode (the files on disk).
std::string RenderIndex(bool debug) {
  std::shared_ptr<const tmpl::Loader> loader;
  if (debug) {
    auto dir = tmpl::DirectoryLoader::Create(std::string(CORVALE_SOURCE_PATH) + "/ui/templates/");
    EXPECT_TRUE(dir) << dir.error().message();
    // EXPECT_TRUE records the failure but goes on, and ASSERT_TRUE cannot be used in a function
    // that returns a value. The early return keeps the missing loader from being dereferenced.
    if (!dir) return {};
    loader = *dir;
  } else {
    // Steps into the templates folder, so that names resolve from there, as they do from the
    // directory in debug mode.
    auto sub = TemplateFiles().Sub("templates");
    EXPECT_TRUE(sub) << sub.error().message();
    if (!sub) return {};
    loader = std::make_shared<tmpl::TreeLoader>(*sub);
  }
  auto set = std::make_shared<tmpl::TemplateSet>(
      "html", std::vector<std::shared_ptr<const tmpl::Loader>>{loader});
  set->SetDebug(debug);
  render::TemplateRenderer renderer(set);
  render::TemplatePage page = renderer.Instance("index", IndexContext());
  Response w;
  auto done = page.Render(w);
  EXPECT_TRUE(done) << done.error().message();
  // The page must reach the writer in a single piece.
  EXPECT_EQ(w.writes, 1);
  return w.body;
}

TEST(IndexPage, ContextHoldsAReferenceToTheGreeting) {
  const render::PageContext ctx = IndexContext();
  ASSERT_EQ(ctx.size(), 1u);
  const tmpl::Value& data = ctx.at("data");
  EXPECT_TRUE(data.is_reference());
  // The leading & marks the reference, and the field names are those registered by DescribeRecord.
  EXPECT_EQ(data.ToStringWithFields(), "&{Target:World Message:It's a great day to be alive}");
}

TEST(IndexPage, RendersTheWholePage) {
  const std::string want = std::string(R"(<!doctype html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport"
          content="width=device-width, user-scalable=no, initial-scale=1.0, maximum-scale=1.0, minimum-scale=1.0">
    <meta http-equiv="X-UA-Compatible" content="ie=edge"><title></title>
    )") + kJs + "\n\n    " +
                           kCss + R"(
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
</html>)";
  // Both sources must give this text, so a template edited on disk but not compiled in fails one
  // of the two.
  EXPECT_EQ(RenderIndex(false), want);
  EXPECT_EQ(RenderIndex(true), want);
}

// The layout rules of the page, each checked on its own lines.
TEST(IndexPage, FollowsTheLayoutRules) {
  const std::string page = RenderIndex(false);
  // RenderIndex returns an empty string when its loader fails; stopping here avoids a row of
  // follow-on failures.
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(page.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(page.ends_with("</html>"));
  EXPECT_EQ(page.find('\r'), std::string::npos);
  const std::vector<std::string> lines = Lines(page);

  // Head: the title right after the compatibility meta element, then the script on a line of
  // its own, an empty line, the style sheet, and the end of the head.
  std::size_t meta = 0;
  while (meta < lines.size() && lines[meta].find("X-UA-Compatible") == std::string::npos) ++meta;
  // Also catches a missing meta element: the search then ends at lines.size(), and the checks
  // below would read past the end.
  ASSERT_LT(meta + 4, lines.size());
  EXPECT_EQ(lines[meta],
            R"(    <meta http-equiv="X-UA-Compatible" content="ie=edge"><title></title>)");
  EXPECT_EQ(lines[meta + 1], std::string("    ") + kJs);
  EXPECT_EQ(lines[meta + 2], "");
  EXPECT_EQ(lines[meta + 3], std::string("    ") + kCss);
  EXPECT_EQ(lines[meta + 4], "</head>");

  // Body: empty side columns on one line each; the greeting starts on the line after the
  // middle column's opening tag, and its closing tag starts the line after the greeting.
  std::size_t col8 = 0;
  while (col8 < lines.size() && lines[col8].find(R"(class="col-8")") == std::string::npos) ++col8;
  ASSERT_LT(col8 + 11, lines.size());
  EXPECT_EQ(lines[col8 - 1], R"(            <div class="col-2"></div>)");
  EXPECT_EQ(lines[col8], R"(            <div class="col-8">)");
  EXPECT_EQ(lines[col8 + 1], R"(    <div class="px-4 py-5 my-5 text-center">)");
  EXPECT_EQ(lines[col8 + 2], R"(        <h1 class="display-5 fw-bold">Hello World</h1>)");
  // Two lines below the heading, since the line between opens the column that holds the text.
  EXPECT_EQ(lines[col8 + 4],
            R"(            <p class="lead mb-4">It&#39;s a great day to be alive</p>)");
  EXPECT_EQ(lines[col8 + 10], "    </div>");
  // Starts at the margin because it closes the middle column, whereas the indented line before it
  // closes the greeting.
  EXPECT_EQ(lines[col8 + 11], "</div>");
  EXPECT_EQ(lines[col8 + 12], R"(            <div class="col-2"></div>)");
  EXPECT_EQ(lines[lines.size() - 2], "</body>");
  // An empty last element would mean a newline after </html>.
  EXPECT_EQ(lines.back(), "</html>");
}

}  // namespace
}  // namespace corvale::ui
