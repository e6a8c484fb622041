/*
 * Cleans slash-separated paths by their text: clean_path returns a copy when is_clean_path finds
 * nothing to change, and otherwise rebuilds the path from a stack of its elements.
 */
#include "lib/base/path.hpp"

#include <vector>

namespace corvale::base {

bool is_clean_path(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  std::size_t i = path.front() == '/' ? 1 : 0;
  while (true) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // A trailing slash shows up here as an empty last element. A leading ".." is refused even
    // where it must stay, so "../a" takes the slow way through clean_path and comes out unchanged.
    if (part.empty() || part == "." || part == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  if (is_clean_path(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." never cancels another: "../../a/../b" pops only the a and gives "../../b", while
      // "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

}  // namespace corvale::base
