// FileTree: a small read-only tree of files whose contents live in the program itself (the
// build compiles them in). Paths are slash-separated and relative to the tree's root; folders
// exist where files lie under them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::tmpl {

class FileTree {
 public:
  struct File {
    std::string path;           // "templates/index.html.twig"
    std::string_view contents;  // must outlive the tree and every tree taken from it
  };

  FileTree() = default;
  explicit FileTree(std::vector<File> files);

  // The tree of everything under the folder `dir`. Fails when `dir` is not a valid path or no
  // folder of that name exists.
  std::expected<FileTree, base::Error> Sub(std::string_view dir) const;

  // The contents of the file at `path`. Fails when `path` is not a valid path (absolute, or with
  // "." or ".." elements or empty ones), when nothing is there, or when it is a folder.
  std::expected<std::string_view, base::Error> Open(std::string_view path) const;

  // Whether `path` names a folder of the tree ("." is the root).
  bool IsDir(std::string_view path) const;

  // Every file, by path in ascending order.
  const std::vector<File>& files() const { return files_; }

  // Whether `path` is a valid path for the tree: "." or slash-separated elements that are
  // neither empty, "." nor "..".
  static bool ValidPath(std::string_view path);

 private:
  std::vector<File> files_;
};

}  // namespace corvale::tmpl
