/*
 * Answers lookups in an in-memory set of files kept as one vector sorted by path. The binary
 * searches in IsDir and Open rely on the constructor's sort. Folders are not stored but inferred
 * from the paths under them, and Sub builds a new tree whose files view the same contents.
 */
#include "lib/tmpl/file_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "lib/base/path.hpp"

namespace corvale::tmpl {

FileTree::FileTree(std::vector<File> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
}

bool FileTree::ValidPath(std::string_view path) {
  // A clean name relative to the tree's root.
  return base::is_clean_path(path) && path.front() != '/';
}

bool FileTree::IsDir(std::string_view path) const {
  if (!ValidPath(path)) return false;
  if (path == ".") return true;
  // The slash keeps a sibling such as "ab/x" from counting as part of "a". Paths sharing a prefix
  // are adjacent in the order, so checking the first one not less than "a/" is enough.
  const std::string prefix = std::string(path) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const File& f, const std::string& p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

std::expected<FileTree, base::Error> FileTree::Sub(std::string_view dir) const {
  if (!ValidPath(dir)) {
    return std::unexpected(base::Error(fmt::format("sub {}: invalid path", dir)));
  }
  if (dir == ".") return *this;
  if (!IsDir(dir)) {
    return std::unexpected(base::Error(fmt::format("sub {}: no such folder in the tree", dir)));
  }
  const std::string prefix = std::string(dir) + "/";
  std::vector<File> sub;
  for (const File& f : files_) {
    // With dir "a", the file "a/b/c.txt" becomes "b/c.txt".
    if (f.path.starts_with(prefix)) sub.push_back(File{f.path.substr(prefix.size()), f.contents});
  }
  return FileTree(std::move(sub));
}

std::expected<std::string_view, base::Error> FileTree::Open(std::string_view path) const {
  if (!ValidPath(path)) {
    return std::unexpected(base::Error(fmt::format("open {}: invalid path", path)));
  }
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == path) return it->contents;
  // Reached only when no file has exactly this path; the folder test just picks the more precise
  // error.
  if (IsDir(path)) return std::unexpected(base::Error(fmt::format("open {}: is a folder", path)));
  return std::unexpected(base::Error(fmt::format("open {}: no such file in the tree", path)));
}

}  // namespace corvale::tmpl
