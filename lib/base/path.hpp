// Lexical path cleaning, shared by everything that turns a slash-separated name into its
// shortest form without looking at a file system.
#pragma once

#include <string>
#include <string_view>

namespace corvale::base {

// The shortest path equal to `path` by text alone: repeated slashes collapse, "." elements go,
// each ".." removes the element before it (it stays at the front of a relative path and is
// dropped right after the root), and a trailing slash goes. An empty result is ".".
std::string clean_path(std::string_view path);

// Whether `path` is already in its cleaned form: not empty, no empty, "." or ".." elements and
// no slash at the end (a lone "/" or "." is clean too).
bool is_clean_path(std::string_view path);

}  // namespace corvale::base
