// TreeLoader: loads templates from a file tree compiled into the program. Names are taken
// relative to the folder of the template that refers to them, or to the tree's root.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/tmpl/file_tree.hpp"
#include "lib/tmpl/loader.hpp"

namespace corvale::tmpl {

class TreeLoader final : public Loader {
 public:
  explicit TreeLoader(FileTree tree) : tree_(std::move(tree)) {}

  // `name` joined to the folder of `base`, or to "." when there is no `base`, and cleaned.
  std::string Resolve(std::string_view base, std::string_view name) const override;
  std::expected<std::unique_ptr<TemplateSource>, base::Error> Open(
      const std::string& path) const override;

 private:
  FileTree tree_;
};

}  // namespace corvale::tmpl
