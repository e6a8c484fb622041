// Fuzzes the template engine: the input is up to three template files separated by NUL bytes
// ("a.twig", "b.twig" and "sub/c.twig", which may extend and include one another). The first is
// compiled and, when that succeeds, executed with variables of every kind. Any input must give
// output or an error, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/file_tree.hpp"
#include "lib/tmpl/template_set.hpp"
#include "lib/tmpl/tree_loader.hpp"

namespace {

struct Item {
  std::string Name;
  std::int64_t Count = 0;
  std::vector<std::string> Tags;
};
void DescribeRecord(corvale::tmpl::FieldList<Item>& f) {
  f.Add("Name", &Item::Name).Add("Count", &Item::Count).Add("Tags", &Item::Tags);
}

const corvale::tmpl::Context& Vars() {
  using corvale::tmpl::List;
  using corvale::tmpl::Map;
  using corvale::tmpl::Value;
  static const corvale::tmpl::Context vars = {
      {"data", Value::Ref(std::make_shared<const Item>(Item{"It's <b>", 3, {"x", "&"}}))},
      {"item", Value::Record(Item{"direct", -1, {}})},
      {"xs", List{1, 2.5, "three", List{}, Map{{"k", "v"}}}},
      {"m", Map{{"a", 1}, {"b", Value::Safe("<i>")}, {"c", Value()}}},
      {"s", "text & \"quotes\""},
      {"n", 42},
      {"f", 0.5},
      {"t", true},
      {"title", ""},
  };
  return vars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const char* const kNames[] = {"a.twig", "b.twig", "sub/c.twig"};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos || parts.size() == 2) {
      parts.emplace_back(input.substr(start));
      break;
    }
    parts.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<corvale::tmpl::FileTree::File> files;
  for (std::size_t i = 0; i < parts.size(); ++i) files.push_back({kNames[i], parts[i]});

  corvale::tmpl::TemplateSet set(
      "fuzz", {std::make_shared<corvale::tmpl::TreeLoader>(corvale::tmpl::FileTree(files))});
  auto tpl = set.FromCache("a.twig");
  if (!tpl) return 0;
  std::string out;
  (void)(*tpl)->ExecuteTo(out, Vars());
  return 0;
}
