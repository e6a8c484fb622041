/*
 * Checks which lookups of a template set read their sources again and which are served from its
 * cache. Several tests count the opens of an in-memory loader: with one loader, compiling a page
 * that extends another costs two opens, so the totals show when a compilation took place. Tests
 * that need edits, deletions or real reading errors write into a temporary directory and go
 * through a directory loader. The same lookups are compared with the debug switch on and off.
 */
#include "lib/tmpl/template_set.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/tmpl/directory_loader.hpp"
#include "lib/tmpl/tree_loader.hpp"

namespace corvale::tmpl {
namespace {

// A loader over texts in memory that counts how often each name is opened, and can be told to
// make opening slow, so that concurrent lookups overlap.
class CountingLoader final : public Loader {
 public:
  explicit CountingLoader(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  // Borrows the name resolution of a TreeLoader over an empty tree, so "./page.twig" and
  // "page.twig" end up as the same key of files_.
  std::string Resolve(std::string_view base, std::string_view name) const override {
    return inner_.Resolve(base, name);
  }
  std::expected<std::unique_ptr<TemplateSource>, base::Error> Open(
      const std::string& path) const override {
    // Counted before the name is looked up, so a failed open counts too; the missing-page test
    // relies on that.
    opens_.fetch_add(1);
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(base::Error("open " + path + ": not here"));
    // The source holds its own copy of the text, so reading it does not depend on the loader's map
    // once Open has returned.
    struct Source final : TemplateSource {
      explicit Source(std::string t) : text(std::move(t)) {}
      std::expected<std::string, base::Error> ReadAll() override { return text; }
      std::string text;
    };
    return std::make_unique<Source>(it->second);
  }

  int opens() const { return opens_.load(); }
  // A plain bool that Open reads without a lock: set it before starting threads that look up
  // templates.
  void set_slow(bool slow) { slow_ = slow; }

 private:
  TreeLoader inner_{FileTree()};
  std::map<std::string, std::string> files_;
  // Mutable because Open is const, atomic because several lookups may open at once.
  mutable std::atomic<int> opens_{0};
  bool slow_ = false;
};

// The page extends the base and fills its block, so one compilation opens two names, and executing
// it with v = 7 gives "<7>".
std::map<std::string, std::string> Pages() {
  return {{"base.twig", "<{% block b %}{% endblock %}>"},
          {"page.twig", "{% extends \"base.twig\" %}{% block b %}{{ v }}{% endblock %}"}};
}

// The threads miss the cache together. One compiles under the exclusive lock; the rest wait and
// then find its result in the second look into the cache. Without that second look each could
// compile its own copy, up to 32 opens for 16 threads.
TEST(TemplateSet, ReleaseModeCompilesEachPageOnceUnderConcurrentFirstLookups) {
  auto loader = std::make_shared<CountingLoader>(Pages());
  loader->set_slow(true);
  TemplateSet set("html", {loader});
  constexpr int kThreads = 16;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::shared_ptr<const Template>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  // Holds the threads back until they have been created, so that their first lookups overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto t = set.FromCache("page.twig");
      if (t) {
        got[i] = *t;
        auto out = (*t)->Execute({{"v", i}});
        if (!out || *out != "<" + std::to_string(i) + ">") errors[i] = "bad output";
      } else {
        errors[i] = t.error().message();
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << "thread " << i;
    EXPECT_EQ(got[i], got[0]) << "thread " << i << " got another compiled copy";
  }
  // One compilation: the page and its parent, opened once each.
  EXPECT_EQ(loader->opens(), 2);
  // The parent is loaded through the compile environment, not through FromCache, so it gets no
  // entry of its own.
  EXPECT_EQ(set.cached(), 1u);
}

TEST(TemplateSet, MissingPageFailsEveryTimeAndLeavesTheCacheUnchanged) {
  auto loader = std::make_shared<CountingLoader>(Pages());
  TemplateSet set("html", {loader});
  ASSERT_TRUE(set.FromCache("page.twig"));
  ASSERT_EQ(set.cached(), 1u);
  for (int i = 0; i < 3; ++i) {
    // With a single loader the name is resolved without opening anything, so a failing lookup
    // costs exactly one open.
    auto t = set.FromCache("nothing.twig");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(),
              "[Error (where: fromfile) in nothing.twig] unable to resolve template");
    EXPECT_EQ(set.cached(), 1u);
  }
  // Each failing lookup tried the loader again: nothing of a failure is kept.
  EXPECT_EQ(loader->opens(), 2 + 3);
}

TEST(TemplateSet, CacheHitsDoNotLoadAgainAndDebugModeAlwaysLoads) {
  auto loader = std::make_shared<CountingLoader>(Pages());
  TemplateSet set("html", {loader});
  auto first = set.FromCache("page.twig");
  auto second = set.FromCache("./page.twig");  // resolves to the same key
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(loader->opens(), 2);

  // FromCache now goes straight to FromFile. The kept copy is ignored but not dropped: opens rise
  // from 2 to 4 while the cache still holds one entry.
  set.SetDebug(true);
  auto fresh = set.FromCache("page.twig");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(loader->opens(), 4);
  EXPECT_EQ(set.cached(), 1u);
}

// FromFile shares nothing between calls, not even the parent: two loads of two names make four
// opens and two distinct parent objects.
TEST(TemplateSet, ParentsAreCompiledAfreshWithEachChild) {
  auto loader = std::make_shared<CountingLoader>(Pages());
  TemplateSet set("html", {loader});
  auto a = set.FromFile("page.twig");
  auto b = set.FromFile("page.twig");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->parent(), (*b)->parent());
  EXPECT_EQ(loader->opens(), 4);
}

TEST(TemplateSet, LaterLoadersAreTriedWhenTheFirstCannotOpen) {
  auto first = std::make_shared<CountingLoader>(std::map<std::string, std::string>{});
  auto second = std::make_shared<CountingLoader>(Pages());
  TemplateSet set("html", {first, second});
  // FromFile opens the page without resolving it first. FromCache would add one more open in the
  // first loader, to find out which loader has the page.
  auto t = set.FromFile("page.twig");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*(*t)->Execute({{"v", "x"}}), "<x>");
  // The page and the layout it extends, each looked for in the first loader (the layout twice:
  // once to find which loader has it, once to load it).
  EXPECT_EQ(first->opens(), 3);
}

// Resolving a name needs a first loader, so FromCache takes the bare name as the key when the list
// is empty, and the error shows the name as it was given.
TEST(TemplateSet, NoLoaderResolvesNothing) {
  TemplateSet set("html", {});
  auto t = set.FromCache("page.twig");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "[Error (where: fromfile) in page.twig] unable to resolve template");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corvale-tmpl-XXXXXX";
    // mkdtemp fills in the name inside the local array and returns a pointer to it; the assignment
    // copies the text before the array goes away.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the new content is in the
    // file before the next lookup. Truncation makes a second Write replace the text.
    std::ofstream(path_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::string path_;
};

// The chain crosses directories: page and frame lie in the second one, layout in the first. The
// brackets come from layout, the parentheses from frame and the x from page, giving "[(x)]".
TEST(TemplateSet, ATemplateOfOneDirectoryExtendsATemplateOfAnother) {
  TempDir base, pages;
  base.Write("layout.twig", "[{% block body %}{% endblock %}]");
  pages.Write("frame.twig",
              "{% extends \"layout.twig\" %}{% block body %}({% block inner %}{% endblock %}){% "
              "endblock %}");
  pages.Write("page.twig", "{% extends \"frame.twig\" %}{% block inner %}{{ v }}{% endblock %}");
  for (const bool debug : {true, false}) {
    // The directory without the page comes first, so finding page.twig and frame.twig requires
    // falling through to the second loader.
    TemplateSet set(
        "html", {*DirectoryLoader::Create(base.path()), *DirectoryLoader::Create(pages.path())});
    set.SetDebug(debug);
    auto t = set.FromCache("page.twig");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*(*t)->Execute({{"v", "x"}}), "[(x)]");
  }
  // A name that neither has fails as it did with the first directory alone.
  pages.Write("broken.twig", "{% extends \"nowhere.twig\" %}");
  TemplateSet set("html",
                  {*DirectoryLoader::Create(base.path()), *DirectoryLoader::Create(pages.path())});
  auto broken = set.FromFile("broken.twig");
  ASSERT_FALSE(broken);
  // When no loader can open a name, the first loader's resolution stands, so the error shows the
  // first directory although the referring template lies in the second.
  EXPECT_NE(broken.error().message().find(base.path() + "/nowhere.twig"), std::string::npos)
      << broken.error().message();
}

TEST(TemplateSet, DebugModeShowsEditsAndFailsAfterDeletion) {
  TempDir dir;
  dir.Write("base.twig", "<{% block b %}{% endblock %}>");
  dir.Write("page.twig", "{% extends \"base.twig\" %}{% block b %}one{% endblock %}");
  auto loader = DirectoryLoader::Create(dir.path());
  ASSERT_TRUE(loader) << loader.error().message();
  TemplateSet set("html", {*loader});
  set.SetDebug(true);

  // Looks the page up anew on each call, so what it returns reflects the files as they are at that
  // moment.
  const auto render = [&]() -> std::string {
    auto t = set.FromCache("page.twig");
    if (!t) return "ERROR: " + t.error().message();
    return *(*t)->Execute({});
  };
  EXPECT_EQ(render(), "<one>");
  dir.Write("page.twig", "{% extends \"base.twig\" %}{% block b %}two{% endblock %}");
  EXPECT_EQ(render(), "<two>");
  dir.Write("base.twig", "[{% block b %}{% endblock %}]");
  EXPECT_EQ(render(), "[two]");
  std::filesystem::remove(dir.path() + "/page.twig");
  EXPECT_EQ(render(), "ERROR: [Error (where: fromfile) in page.twig] unable to resolve template");
  std::filesystem::remove(dir.path() + "/base.twig");
  dir.Write("page.twig", "{% extends \"base.twig\" %}");
  // The page's own failure above shows the name as requested. A parent's name is resolved before
  // it is loaded, so its failure shows the full path.
  EXPECT_EQ(render(), "ERROR: [Error (where: fromfile) in " + dir.path() +
                          "/base.twig] unable to resolve template");
  EXPECT_EQ(set.cached(), 0u);
}

TEST(TemplateSet, ReleaseModeKeepsServingTheCompiledPageAfterEdits) {
  TempDir dir;
  dir.Write("page.twig", "one");
  auto loader = DirectoryLoader::Create(dir.path());
  ASSERT_TRUE(loader);
  TemplateSet set("html", {*loader});
  ASSERT_EQ(*(*set.FromCache("page.twig"))->Execute({}), "one");
  dir.Write("page.twig", "two");
  EXPECT_EQ(*(*set.FromCache("page.twig"))->Execute({}), "one");
  // FromFile bypasses the cache in both directions: it sees the edit, and it does not refresh the
  // kept copy.
  EXPECT_EQ(*(*set.FromFile("page.twig"))->Execute({}), "two");
}

// A directory can be opened but not read, so the failure comes from ReadAll and not from the
// search for a loader. The error code survives because the reading error is handed on with the new
// message.
TEST(TemplateSet, ReadFailureIsAFromFileError) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/folder.twig");
  auto loader = DirectoryLoader::Create(dir.path());
  ASSERT_TRUE(loader);
  TemplateSet set("html", {*loader});
  auto t = set.FromFile("folder.twig");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "[Error (where: fromfile) in folder.twig] read " + dir.path() +
                                     "/folder.twig: Is a directory");
  EXPECT_EQ(t.error().code(), std::errc::is_a_directory);
}

TEST(TemplateSet, SyntaxErrorNamesTheFile) {
  TempDir dir;
  dir.Write("page.twig", "line one\n{% if %}");
  auto loader = DirectoryLoader::Create(dir.path());
  ASSERT_TRUE(loader);
  TemplateSet set("html", {*loader});
  // With the switch off FromCache loads by the resolved key, so the error shows the full path.
  // Column 7 is where "%}" starts in "{% if %}".
  auto t = set.FromCache("page.twig");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "[Error (where: parser) in " + dir.path() +
                "/page.twig | Line 2 Col 7 near '%}'] expression expected, found '%}'");
  EXPECT_EQ(set.cached(), 0u);
}

}  // namespace
}  // namespace corvale::tmpl
