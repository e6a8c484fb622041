/*
 * Checks the directory loader, the file tree and the tree loader against exact paths and error
 * texts. The directory tests use a real temporary folder, which the fixture builds and makes the
 * working directory so that relative names have a known meaning. The tree tests build their files
 * from literals and need no disk. Most tests run a table of cases and print the inputs of a case
 * that fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/tmpl/directory_loader.hpp"
#include "lib/tmpl/file_tree.hpp"
#include "lib/tmpl/tree_loader.hpp"

namespace corvale::tmpl {
namespace {

// Changes the working directory of the whole process, so these tests cannot share a process with
// threads that rely on relative paths.
class DirectoryLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's final name over the X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/corvale-loader-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/ui/templates");
    // The unnamed stream is closed at the end of the statement, so the contents are in the file
    // before a test opens it.
    std::ofstream(root_ + "/ui/templates/a.twig") << "A";
    std::ofstream(root_ + "/plain") << "x";
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Leaves the folder before removing it; otherwise the process would stand in a deleted
    // directory and the next SetUp could not read its current path.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::filesystem::path old_cwd_;
};

TEST_F(DirectoryLoaderTest, MakesARelativeDirectoryAbsoluteAtCreation) {
  auto loader = DirectoryLoader::Create("ui/templates/");
  ASSERT_TRUE(loader) << loader.error().message();
  EXPECT_EQ((*loader)->dir(), root_ + "/ui/templates");
  // Moving away shows that the directory was fixed at creation: a loader that had kept
  // "ui/templates/" would now look below "/".
  std::filesystem::current_path("/");
  const std::string path = (*loader)->Resolve("", "a.twig");
  EXPECT_EQ(path, root_ + "/ui/templates/a.twig");
  auto opened = (*loader)->Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*(*opened)->ReadAll(), "A");
}

TEST_F(DirectoryLoaderTest, Resolves) {
  auto loader = DirectoryLoader::Create(root_ + "/ui/templates");
  ASSERT_TRUE(loader);
  const std::string dir = root_ + "/ui/templates";
  struct Case {
    std::string base, name, want;
  };
  // The referring template has no influence here: "layout.twig" named from sub/page.twig lands in
  // dir itself, not in dir/sub. Absolute names come back unchanged.
  const std::vector<Case> cases = {
      {"", "index.html.twig", dir + "/index.html.twig"},
      {dir + "/sub/page.twig", "layout.twig", dir + "/layout.twig"},
      {"", "sub/../x.twig", dir + "/x.twig"},
      {"", "/etc/absolute.twig", "/etc/absolute.twig"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*loader)->Resolve(c.base, c.name), c.want) << c.base << " " << c.name;
  }
}

TEST_F(DirectoryLoaderTest, CreationFailures) {
  auto missing = DirectoryLoader::Create("nope/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + root_ + "/nope: No such file or directory");
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);

  // "plain" exists, so the lookup succeeds and the failure comes from the check for a directory.
  auto file = DirectoryLoader::Create("plain");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "the given path '" + root_ + "/plain' is not a directory");
}

TEST_F(DirectoryLoaderTest, OpenFailureCarriesTheSystemError) {
  auto loader = DirectoryLoader::Create("ui/templates");
  ASSERT_TRUE(loader);
  auto opened = (*loader)->Open(root_ + "/ui/templates/none.twig");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "open " + root_ + "/ui/templates/none.twig: No such file or directory");
}

FileTree SampleTree() {
  return FileTree(
      {{"templates/index.twig", "I"}, {"templates/sub/page.twig", "P"}, {"other.txt", "O"}});
}

TEST(FileTree, OpensFilesAndTakesSubtrees) {
  const FileTree tree = SampleTree();
  EXPECT_EQ(*tree.Open("other.txt"), "O");
  EXPECT_TRUE(tree.IsDir("templates"));
  EXPECT_TRUE(tree.IsDir("."));
  EXPECT_FALSE(tree.IsDir("templates/index.twig"));
  auto sub = tree.Sub("templates");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(*sub->Open("index.twig"), "I");
  EXPECT_EQ(*sub->Open("sub/page.twig"), "P");
  // Names in a subtree count from its own root, so a file beside "templates" is not found in it.
  EXPECT_FALSE(sub->Open("other.txt"));
}

TEST(FileTree, BadLookups) {
  const FileTree tree = SampleTree();
  struct Case {
    std::string path, want;
  };
  // The tree does not clean paths: "templates/../other.txt" is refused even though its cleaned
  // form names an existing file. A well-formed path gets past that check and fails for what it
  // names.
  const std::vector<Case> opens = {
      {"missing.twig", "open missing.twig: no such file in the tree"},
      {"templates", "open templates: is a folder"},
      {"/other.txt", "open /other.txt: invalid path"},
      {"templates/../other.txt", "open templates/../other.txt: invalid path"},
      {"templates//index.twig", "open templates//index.twig: invalid path"},
      {"", "open : invalid path"},
      {"templates/", "open templates/: invalid path"},
      {"/", "open /: invalid path"},
  };
  for (const Case& c : opens) {
    auto got = tree.Open(c.path);
    // Stops the test here, because asking for the error of a successful result is undefined.
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want) << c.path;
  }
  EXPECT_EQ(tree.Sub("other.txt").error().message(), "sub other.txt: no such folder in the tree");
  EXPECT_EQ(tree.Sub("../x").error().message(), "sub ../x: invalid path");
}

TEST(TreeLoader, ResolvesRelativeToTheReferringTemplate) {
  TreeLoader loader(*SampleTree().Sub("templates"));
  struct Case {
    std::string base, name, want;
  };
  // Here the referring template counts: "sub/page.twig" stands in "sub", so "../index.twig"
  // becomes "index.twig". A leading slash means the root of the tree. Resolve cannot fail, so a
  // name that climbs out keeps its ".." and is turned down by Open.
  const std::vector<Case> cases = {
      {"", "index.twig", "index.twig"},
      {"", "./sub//page.twig", "sub/page.twig"},
      {"sub/page.twig", "other.twig", "sub/other.twig"},
      {"sub/page.twig", "../index.twig", "index.twig"},
      {"index.twig", "/abs.twig", "abs.twig"},
      {"", "../outside.twig", "../outside.twig"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loader.Resolve(c.base, c.name), c.want) << c.base << " " << c.name;
  }
  EXPECT_EQ(*(*loader.Open("sub/page.twig"))->ReadAll(), "P");
  EXPECT_FALSE(loader.Open("../outside.twig"));
}

}  // namespace
}  // namespace corvale::tmpl
