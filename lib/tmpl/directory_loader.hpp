// DirectoryLoader: loads templates from a directory on disk, reading each file anew whenever it
// is opened (so edits show at once). Relative names are taken inside the directory; absolute
// names are used as they are.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/tmpl/loader.hpp"

namespace corvale::tmpl {

class DirectoryLoader final : public Loader {
 public:
  // A loader on `dir`, made absolute against the working directory now. Fails with the file
  // system's error when `dir` cannot be looked up, and with "the given path '<absolute path>' is
  // not a directory" when it is something else.
  static std::expected<std::shared_ptr<DirectoryLoader>, base::Error> Create(std::string_view dir);

  // The absolute directory.
  const std::string& dir() const { return dir_; }

  // `name` unchanged when absolute, otherwise joined to the directory and cleaned; `base` is
  // not needed, as every relative name is taken inside the directory.
  std::string Resolve(std::string_view base, std::string_view name) const override;
  std::expected<std::unique_ptr<TemplateSource>, base::Error> Open(
      const std::string& path) const override;

 private:
  explicit DirectoryLoader(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace corvale::tmpl
