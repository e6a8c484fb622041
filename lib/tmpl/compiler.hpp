// The compiler: turns template source into a Template, loading the parents and included
// templates it names through the environment that the template set provides. Internal to the
// template engine.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/tmpl/template.hpp"
#include "lib/tmpl/value.hpp"

namespace corvale::tmpl::detail {

// One compilation, from a template through all the templates it extends and includes.
struct CompileEnv {
  // The name that `name`, referred to from the template at path `base` (empty: none), resolves
  // to with the set's first loader; nullopt when the set has no loader.
  std::function<std::optional<std::string>(std::string_view base, std::string_view name)> resolve;
  // Loads and compiles the template at a resolved name within this compilation.
  std::function<std::expected<std::shared_ptr<const Template>, base::Error>(CompileEnv& env,
                                                                            std::string path)>
      load;
  std::shared_ptr<const Context> globals;

  // Paths being compiled, outermost first: a template met again here extends or includes itself.
  std::vector<std::string> active;
  // Templates already compiled in this compilation, by path: a template included twice is
  // compiled once.
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> done;
  // Block names to ids, shared by every template of the compilation.
  std::map<std::string, int, std::less<>> block_ids;
};

// Compiles `source`. `name` and `path` are the template's file name and resolved name (both
// empty for a template made from text). Fails with a "lexer" or "parser" error, or with the
// error of loading a parent or an included template.
std::expected<std::shared_ptr<const Template>, base::Error> Compile(CompileEnv& env,
                                                                    std::string name,
                                                                    std::string path,
                                                                    std::string source);

}  // namespace corvale::tmpl::detail
