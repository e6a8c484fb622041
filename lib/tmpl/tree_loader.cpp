/*
 * Finds template text in a file tree. Resolve turns a name into a path, and Open looks a path up,
 * passing a lookup error on unchanged or wrapping the contents in a source that copies them when
 * read.
 */
#include "lib/tmpl/tree_loader.hpp"

#include "lib/tmpl/path.hpp"

namespace corvale::tmpl {

namespace {

class TreeSource final : public TemplateSource {
 public:
  explicit TreeSource(std::string_view contents) : contents_(contents) {}
  std::expected<std::string, base::Error> ReadAll() override { return std::string(contents_); }

 private:
  // A view, so the bytes it refers to must outlive this source.
  std::string_view contents_;
};

}  // namespace

std::string TreeLoader::Resolve(std::string_view base, std::string_view name) const {
  // A plain name from the root needs no joining; this is every page lookup.
  if (base.empty() && FileTree::ValidPath(name)) return std::string(name);
  return JoinPath(base.empty() ? std::string(".") : DirPath(base), name);
}

std::expected<std::unique_ptr<TemplateSource>, base::Error> TreeLoader::Open(
    const std::string& path) const {
  auto contents = tree_.Open(path);
  if (!contents) return std::unexpected(std::move(contents.error()));
  return std::make_unique<TreeSource>(*contents);
}

}  // namespace corvale::tmpl
