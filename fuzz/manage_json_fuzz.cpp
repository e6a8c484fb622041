// Fuzz target for ParseBoundedJson: any input gives a value or one of its two errors, never a
// crash. A value nests at most kMaxJsonDepth levels and is the one the library's own parser
// reads; input the library reads and that nests no deeper is never refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/manage/bounded_json.hpp"

namespace {

using corvale::ui::manage::kMaxJsonDepth;

// The depth of the deepest container in `j` (a scalar is 0), walked with a stack of its own.
std::size_t Depth(const nlohmann::json& j) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo = {{&j, 0}};
  while (!todo.empty()) {
    const auto [v, level] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const auto& child : *v) todo.push_back({&child, level + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = corvale::ui::manage::ParseBoundedJson(text, "the body");
  const auto library = nlohmann::json::parse(text, nullptr, false);
  if (got) {
    if (Depth(*got) > kMaxJsonDepth) __builtin_trap();
    if (library.is_discarded() || *got != library) __builtin_trap();
    return 0;
  }
  const std::string message = got.error().message();
  if (message == "the body is not valid JSON") {
    if (!library.is_discarded()) __builtin_trap();
  } else if (message == "the body is nested more than 32 levels deep") {
    if (!library.is_discarded() && Depth(library) <= kMaxJsonDepth) __builtin_trap();
  } else {
    __builtin_trap();
  }
  return 0;
}
