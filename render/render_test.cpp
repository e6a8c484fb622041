/*
 * Runs the renderer against an in-memory template tree and a fake response, and compares the bytes
 * written, the headers set and the exact error texts. MakeRenderer builds a fresh template set for
 * each test, Context supplies the record that the index template prints, and FakeResponse records
 * what reaches the client side. Failures come by two routes, and the tests keep them apart: lookup
 * and data type errors are thrown, while execution and write errors are returned.
 */
#include "render/render.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "lib/tmpl/file_tree.hpp"
#include "lib/tmpl/tree_loader.hpp"

namespace corvale::render {
namespace render_test {

// Kept out of the unnamed namespace so that its demangled name is the plain qualified one that the
// type failure test expects.
struct Greeting {
  std::string Target;
};
// Stands in Greeting's own namespace, where argument-dependent lookup can find it through the
// template argument of FieldList.
void DescribeRecord(tmpl::FieldList<Greeting>& f) { f.Add("Target", &Greeting::Target); }

}  // namespace render_test

namespace {

using render_test::Greeting;

// A response in memory: header names compare without regard to case; every write is kept.
class FakeResponse final : public ResponseWriter {
 public:
  std::string Header(std::string_view name) const override {
    auto it = headers_.find(Lower(name));
    return it == headers_.end() ? std::string() : it->second.second;
  }
  void SetHeader(std::string_view name, std::string_view value) override {
    // Keyed by the lower-case name, with the spelling as given kept beside the value. Setting a
    // field again under another spelling replaces both.
    headers_[Lower(name)] = {std::string(name), std::string(value)};
  }
  std::expected<void, base::Error> Write(std::string_view bytes) override {
    // Recorded before the failure is reported, so that a test can also count the attempts that
    // failed.
    writes.emplace_back(bytes);
    if (fail) {
      return std::unexpected(
          base::Error("write tcp: broken pipe", std::make_error_code(std::errc::broken_pipe)));
    }
    return {};
  }
  // The header's name as it was set.
  std::string NameOf(std::string_view name) const {
    auto it = headers_.find(Lower(name));
    return it == headers_.end() ? std::string() : it->second.first;
  }

  std::vector<std::string> writes;
  bool fail = false;

 private:
  static std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char may hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  std::map<std::string, std::pair<std::string, std::string>> headers_;
};

TemplateRenderer MakeRenderer() {
  // Static, so the tree is built once and outlives the renderers made from it. The two index files
  // differ only in suffix, and the broken page parses but compares a number with a text when
  // executed.
  static const tmpl::FileTree tree({
      {"templates/index.html.twig", "<p>{{ data.Target }}|{{ title }}</p>"},
      {"templates/index.html", "plain {{ data.Target }}"},
      {"templates/broken.html.twig", "{{ 1 < \"x\" }}"},
  });
  // A new set for each call, so no test sees templates that another one has cached.
  auto set = std::make_shared<tmpl::TemplateSet>(
      "html", std::vector<std::shared_ptr<const tmpl::Loader>>{
                  std::make_shared<tmpl::TreeLoader>(*tree.Sub("templates"))});
  return TemplateRenderer(set);
}

PageContext Context(std::string target) {
  PageContext ctx;
  // The record goes in by reference, through a shared_ptr, so these tests also cover reading a
  // field through one.
  ctx["data"] = tmpl::Value::Ref(std::make_shared<Greeting>(Greeting{std::move(target)}));
  return ctx;
}

TEST(TemplateRenderer, RendersThePageInOneWrite) {
  TemplateRenderer r = MakeRenderer();
  TemplatePage page = r.Instance("index", Context("It's <b>"));
  FakeResponse w;
  ASSERT_TRUE(page.Render(w));
  ASSERT_EQ(w.writes.size(), 1u);
  // The apostrophe and angle brackets come out as character references, and the undefined title
  // leaves nothing after the bar.
  EXPECT_EQ(w.writes[0], "<p>It&#39;s &lt;b&gt;|</p>");
  // No content type is set for an ordinary page: the HTTP layer derives it from the body.
  EXPECT_EQ(w.Header("Content-Type"), "");
}

TEST(TemplateRenderer, SuffixIsReadAtEveryLookup) {
  TemplateRenderer r = MakeRenderer();
  FakeResponse first;
  ASSERT_TRUE(r.Instance("index", Context("A")).Render(first));
  const std::string saved = Suffix;
  Suffix = ".html";
  FakeResponse second;
  auto rendered = r.Instance("index", Context("B")).Render(second);
  // Restored before the assertion, because a failing ASSERT_TRUE returns at once and would leave
  // the changed suffix to the tests that follow.
  Suffix = saved;
  ASSERT_TRUE(rendered);
  EXPECT_EQ(first.writes.at(0), "<p>A|</p>");
  EXPECT_EQ(second.writes.at(0), "plain B");
}

TEST(TemplateRenderer, FailedLookupIsRaised) {
  TemplateRenderer r = MakeRenderer();
  // The second round shows that a failed lookup fails in the same way when repeated.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)r.Instance("nothing", PageContext());
      FAIL() << "no failure raised";
    } catch (const Failure& f) {
      EXPECT_STREQ(f.what(),
                   "[Error (where: fromfile) in nothing.html.twig] unable to resolve template");
    }
  }
  // Neither failed attempt left an entry in the set's cache.
  EXPECT_EQ(r.set().cached(), 0u);
}

TEST(TemplatePage, AbsentDataRendersWithEveryVariableUndefined) {
  TemplateRenderer r = MakeRenderer();
  TemplatePage page = r.Instance("index", std::any());
  FakeResponse w;
  ASSERT_TRUE(page.Render(w));
  EXPECT_EQ(w.writes.at(0), "<p>|</p>");
  // Render stores the empty context in the page itself, so data() shows it afterwards.
  EXPECT_NE(std::any_cast<PageContext>(&page.data()), nullptr);
}

TEST(TemplatePage, DataOfAnotherTypeRaisesATypeFailure) {
  TemplateRenderer r = MakeRenderer();
  struct Case {
    std::any data;
    std::string type;
  };
  // Copies only the base part, which gives a plain tmpl::Context with the same entries that must
  // still be refused.
  tmpl::Context same_keys = Context("x");
  const std::vector<Case> cases = {
      {Greeting{"x"}, "corvale::render::render_test::Greeting"},
      {same_keys, "std::map<"},
      {std::string("text"), "std::__cxx11::basic_string<"},
  };
  for (const Case& c : cases) {
    TemplatePage page = r.Instance("index", c.data);
    FakeResponse w;
    try {
      (void)page.Render(w);
      ADD_FAILURE() << "no failure raised for " << c.type;
    } catch (const Failure& f) {
      const std::string what = f.what();
      // Only the start of the type's name is compared, so the template arguments of the standard
      // library types need not be spelled out.
      EXPECT_TRUE(what.starts_with("page data is of type " + c.type)) << what;
      EXPECT_TRUE(what.ends_with(", not corvale::render::PageContext")) << what;
    }
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST(TemplatePage, ContextKeysMustBeIdentifiers) {
  TemplateRenderer r = MakeRenderer();
  {
    PageContext ctx = Context("x");
    // The hyphen makes the key invalid, although the template never uses it: keys are checked
    // whether or not they are read.
    ctx["page-title"] = "Home";
    FakeResponse w;
    auto done = r.Instance("index", ctx).Render(w);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "context-key 'page-title' (value: 'Home') is not a valid identifier");
    EXPECT_TRUE(w.writes.empty());
  }
  {
    PageContext ctx = Context("x");
    // A leading digit is accepted, and as the template does not mention this key, the output is
    // unchanged.
    ctx["2nd"] = "fine";
    FakeResponse w;
    ASSERT_TRUE(r.Instance("index", ctx).Render(w));
    EXPECT_EQ(w.writes.at(0), "<p>x|</p>");
  }
}

TEST(TemplatePage, ExecutionErrorWritesNothing) {
  TemplateRenderer r = MakeRenderer();
  FakeResponse w;
  // The lookup succeeds here; the error appears only on execution. Column 6 is the less-than sign,
  // counted from 1: two braces, a space, the digit and another space come before it.
  auto done = r.Instance("broken", PageContext()).Render(w);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "[Error (where: execution) in broken.html.twig | Line 1 Col 6 near '<'] cannot compare "
            "a value of kind integer with a value of kind text");
  EXPECT_TRUE(w.writes.empty());
}

TEST(TemplatePage, ReturnsTheWriteError) {
  TemplateRenderer r = MakeRenderer();
  FakeResponse w;
  w.fail = true;
  auto done = r.Instance("index", Context("x")).Render(w);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), std::errc::broken_pipe);
  // The failed write was tried once and not repeated.
  EXPECT_EQ(w.writes.size(), 1u);
}

TEST(TemplatePage, WriteContentTypeOnlyWhenNoneIsSet) {
  TemplateRenderer r = MakeRenderer();
  // Never rendered: setting the content type depends on the response's headers alone.
  const TemplatePage page = r.Instance("index", PageContext());
  {
    FakeResponse w;
    page.WriteContentType(w);
    EXPECT_EQ(w.Header("content-type"), "text/html; charset=utf8");
    // The field is found under any case, but keeps the spelling that WriteContentType gave it.
    EXPECT_EQ(w.NameOf("content-type"), "Content-Type");
    EXPECT_TRUE(w.writes.empty());
  }
  {
    FakeResponse w;
    // Set under an unusual spelling, to show that an existing type is recognised whatever its
    // case.
    w.SetHeader("content-TYPE", "application/json");
    page.WriteContentType(w);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
  }
  {
    FakeResponse w;
    // A field that is present but empty counts as not set and is replaced.
    w.SetHeader("Content-Type", "");
    page.WriteContentType(w);
    EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf8");
  }
}

}  // namespace
}  // namespace corvale::render
