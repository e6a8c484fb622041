// Loader: where a template set finds template files. A loader resolves a name, as written in a
// page lookup or in an extends or include tag, to the name it opens, and opens that for
// reading. Loaders are used by many requests at once and must be safe for that.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::tmpl {

// An opened template file.
class TemplateSource {
 public:
  virtual ~TemplateSource() = default;
  // The whole contents, or the error of reading them.
  virtual std::expected<std::string, base::Error> ReadAll() = 0;
};

class Loader {
 public:
  virtual ~Loader() = default;
  // The name under which `name` is opened when it is referred to from the template that this
  // loader resolved to `base` (empty: no referring template).
  virtual std::string Resolve(std::string_view base, std::string_view name) const = 0;
  // Opens the resolved name; fails when there is nothing to open under it.
  virtual std::expected<std::unique_ptr<TemplateSource>, base::Error> Open(
      const std::string& path) const = 0;
};

}  // namespace corvale::tmpl
