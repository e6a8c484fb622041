// Helpers every configuration reader shares: the bound on nesting, the check that a file is
// UTF-8, and errors that name the line and column where the reader stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::config::detail {

// No reader builds a tree deeper than this; deeper input is an error, so that neither parsing,
// converting nor destroying a tree can run out of stack.
inline constexpr int kMaxDepth = 256;

// The message of every nesting error, so that all formats say the same thing.
std::string too_deep_message();

// An error reading "line L, column C: message" for the byte offset `pos` of `text`; the column
// counts characters, not bytes, from 1.
base::Error error_at(std::string_view text, std::size_t pos, std::string_view message);

// An error reading "line L: message" (lines count from 1).
base::Error error_on_line(std::size_t line, std::string_view message);

// Succeeds when `text` is valid UTF-8, else names the line and column of the first bad byte.
std::expected<void, base::Error> check_utf8(std::string_view text);

// `text` without a leading UTF-8 byte order mark.
std::string_view strip_bom(std::string_view text);

// ASCII lower case of `s`; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace corvale::config::detail
