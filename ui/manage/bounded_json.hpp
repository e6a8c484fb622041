// Reading JSON text that comes from outside (request bodies, the data of stored log entries)
// with its nesting bounded while it is read: text that nests arrays and objects deeper than
// kMaxJsonDepth is refused before any deep value is built, so that every later walk of a value
// (copies, dumps, template values) stays a few levels deep. No body of the API needs more than
// three levels.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

inline constexpr std::size_t kMaxJsonDepth = 32;

// The value of `text`, read as nlohmann::json::parse reads it (a key given twice keeps its last
// value), where a value holds at most kMaxJsonDepth arrays and objects one inside another (the
// top-level object counts as one). Fails with "WHAT is not valid JSON" or "WHAT is nested more
// than 32 levels deep", `what` naming the text ("the body").
std::expected<nlohmann::json, base::Error> ParseBoundedJson(std::string_view text,
                                                            std::string_view what);

}  // namespace corvale::ui::manage
