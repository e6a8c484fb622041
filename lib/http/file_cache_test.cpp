#include "lib/http/file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "lib/http/test_client.hpp"

namespace corvale::http {
namespace {

using testing::TempDir;

TEST(OpenFileCache, KeepsAnUnchangedFileAndReopensAChangedOne) {
  const struct {
    std::string change;
    std::function<void(const std::string& path, const TempDir& dir)> apply;
    bool same_descriptor;
  } cases[] = {
      {"nothing", [](const std::string&, const TempDir&) {}, true},
      {"edited in place, other size",
       [](const std::string&, const TempDir& dir) { dir.Write("f.txt", "new content"); }, false},
      {"replaced by rename",
       [](const std::string& path, const TempDir& dir) {
         dir.Write("g.txt", "other");
         ASSERT_EQ(std::rename((dir.path() + "/g.txt").c_str(), path.c_str()), 0);
       },
       false},
      {"mode changed", [](const std::string& path, const TempDir&) { ::chmod(path.c_str(), 0600); },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("f.txt", "content");
    const std::string path = dir.path() + "/f.txt";
    OpenFileCache cache;
    std::weak_ptr<const OpenFile> first;
    {
      const auto a = cache.Open(path);
      ASSERT_TRUE(a.file) << c.change;
      first = a.file;
    }
    c.apply(path, dir);
    const auto b = cache.Open(path);
    ASSERT_TRUE(b.file) << c.change;
    EXPECT_EQ(b.file == first.lock(), c.same_descriptor) << c.change;
    // What the answer reads is the file as it is now.
    char buf[64] = {};
    const ssize_t n = ::pread(b.file->fd(), buf, sizeof buf, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(n, st.st_size) << c.change;
    // A descriptor that was replaced is closed, not kept beside the new one.
    if (!c.same_descriptor) {
      EXPECT_TRUE(first.expired()) << c.change;
    }
  }
}

TEST(OpenFileCache, LetsGoOfRemovedAndUnusedFiles) {
  TempDir dir;
  dir.Write("f.txt", "content");
  dir.Write("g.txt", "content");
  const std::string f = dir.path() + "/f.txt", g = dir.path() + "/g.txt";
  OpenFileCache cache;
  std::weak_ptr<const OpenFile> kept_f = cache.Open(f).file;
  std::weak_ptr<const OpenFile> kept_g = cache.Open(g).file;
  EXPECT_FALSE(kept_f.expired());
  EXPECT_EQ(cache.size(), 2u);

  // A removed file: the next request finds nothing, and the descriptor is gone with it.
  ASSERT_EQ(::unlink(f.c_str()), 0);
  const auto gone = cache.Open(f);
  EXPECT_FALSE(gone.file);
  EXPECT_EQ(gone.error, ENOENT);
  EXPECT_TRUE(kept_f.expired());

  // One nobody asks for is closed once it has been unused long enough.
  cache.Expire(OpenFileCache::Clock::now());
  EXPECT_FALSE(kept_g.expired());
  cache.Expire(OpenFileCache::Clock::now() + OpenFileCache::kKeepUnused);
  EXPECT_TRUE(kept_g.expired());
  EXPECT_EQ(cache.size(), 0u);

  // Directories and other files that are not regular are opened, never kept.
  EXPECT_TRUE(cache.Open(dir.path()).file);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(OpenFileCache, KeepsABoundedNumberOfFiles) {
  TempDir dir;
  OpenFileCache cache;
  for (std::size_t i = 0; i < OpenFileCache::kMaxFiles + 10; ++i) {
    dir.Write(std::to_string(i), "x");
    ASSERT_TRUE(cache.Open(dir.path() + "/" + std::to_string(i)).file);
  }
  EXPECT_EQ(cache.size(), OpenFileCache::kMaxFiles);
}

}  // namespace
}  // namespace corvale::http
