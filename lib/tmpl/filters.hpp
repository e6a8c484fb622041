// The filters a template can apply to a value with "|": safe, escape (also "e"), default,
// length, lower, upper and join. Internal to the template engine.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/tmpl/nodes.hpp"

namespace corvale::tmpl::detail {

struct FilterInfo {
  FilterFn fn;
  std::size_t min_args;
  std::size_t max_args;
};

// The filter called `name`, or nullptr.
const FilterInfo* FindFilter(std::string_view name);

}  // namespace corvale::tmpl::detail
