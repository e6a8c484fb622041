/*
 * Each IndexContext call allocates its own Data, so contexts share nothing; DescribeRecord
 * registers the two names that templates look up.
 */
#include "ui/index_page.hpp"

#include <memory>

namespace corvale::ui {

void DescribeRecord(tmpl::FieldList<Data>& f) {
  f.Add("Target", &Data::Target).Add("Message", &Data::Message);
}

render::PageContext IndexContext() {
  render::PageContext ctx;
  ctx.emplace("data", tmpl::Value::Ref(std::make_shared<const Data>(
                          Data{"World", "It's a great day to be alive"})));
  return ctx;
}

}  // namespace corvale::ui
