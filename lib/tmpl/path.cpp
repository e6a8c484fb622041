/*
 * Joins and splits slash-separated names as text, leaving the cleaning to base::clean_path.
 */
#include "lib/tmpl/path.hpp"

#include "lib/base/path.hpp"

#include <vector>

namespace corvale::tmpl {

std::string CleanPath(std::string_view path) { return base::clean_path(path); }

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty text, not the "." that cleaning would make of it.
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // "." before a relative name changes nothing; this is how most names are resolved.
  if (a == "." && !IsAbsolutePath(b)) return CleanPath(b);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Cutting "/b.twig" at slash 0 would leave an empty text, which cleans to "." instead of the
  // root.
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

}  // namespace corvale::tmpl
