// Slash-separated path arithmetic for template names: cleaning, joining and taking the directory
// part. Purely textual: nothing here looks at a file system.
#pragma once

#include <string>
#include <string_view>

namespace corvale::tmpl {

// The shortest path equal to `path` by pure text: repeated slashes collapse, "." elements go,
// each ".." removes the element before it (or stays, at the front of a relative path, or is
// dropped right after the root). An empty result is ".".
std::string CleanPath(std::string_view path);

// `a` and `b` joined by a slash and cleaned; an empty part is left out.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything of `path` before its last element, cleaned; "." when there is no slash.
std::string DirPath(std::string_view path);

// Whether `path` starts at the root.
inline bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace corvale::tmpl
