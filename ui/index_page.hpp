// The index page's data: the greeting record and the page context that the index handler
// renders "index" with.
#pragma once

#include <string>

#include "lib/tmpl/value.hpp"
#include "render/page_context.hpp"

namespace corvale::ui {

struct Data {
  std::string Target;
  std::string Message;
};

// Lets templates read Target and Message by name.
void DescribeRecord(tmpl::FieldList<Data>& f);

// A fresh context with one entry: "data", a reference to a new Data with Target "World" and
// Message "It's a great day to be alive".
render::PageContext IndexContext();

}  // namespace corvale::ui
