// PageContext: the variables of one page's template execution, by name. Keys must be made of
// ASCII letters, digits and underscores (a leading digit is allowed); the execution rejects any
// other key. Values are template values: texts, numbers, lists, maps, records held directly or
// through a std::shared_ptr reference.
#pragma once

#include "lib/tmpl/value.hpp"

namespace corvale::render {

// A type of its own, so that page data of any other type, even a map with the same entries, is
// told apart from it.
class PageContext : public tmpl::Context {
 public:
  using tmpl::Context::Context;
};

}  // namespace corvale::render
