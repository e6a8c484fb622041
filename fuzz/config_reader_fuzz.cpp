// Fuzz target for one configuration reader, chosen at build time by CORVALE_FUZZ_READER
// (read_yaml, read_json, ...). Any input must give a tree or an error with a message; a tree
// must respect the nesting bound and survive the store's key lowering and text conversion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"
#include "lib/config/store.hpp"

#ifndef CORVALE_FUZZ_READER
#error "CORVALE_FUZZ_READER must name the reader to fuzz"
#endif

namespace {

using corvale::config::List;
using corvale::config::Map;
using corvale::config::Value;

// The depth of the deepest container in `v` (a scalar is 0), walking no deeper than the bound
// allows plus one, so that a broken bound shows as a finding rather than a stack overflow.
int depth(const Value& v, int level) {
  if (level > corvale::config::detail::kMaxDepth + 1) return level;
  int deepest = 0;
  if (const Map* m = v.map()) {
    for (const auto& [key, child] : *m) deepest = std::max(deepest, depth(child, level + 1));
    return deepest + 1;
  }
  if (const List* l = v.list()) {
    for (const Value& child : *l) deepest = std::max(deepest, depth(child, level + 1));
    return deepest + 1;
  }
  (void)corvale::config::to_text(v);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = corvale::config::CORVALE_FUZZ_READER(text);
  if (!tree) {
    if (tree.error().message().empty()) __builtin_trap();
    return 0;
  }
  Value top(std::move(*tree));
  if (depth(top, 0) > corvale::config::detail::kMaxDepth + 1) __builtin_trap();
  const Map lowered = corvale::config::lower_case_keys(std::move(*top.map()));
  (void)lowered;
  return 0;
}
