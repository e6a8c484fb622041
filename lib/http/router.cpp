#include "lib/http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace corvale::http {

const Route& Router::Add(std::string_view method, std::string_view pattern,
                         std::vector<Handler> chain, std::uint64_t max_body) {
  const std::string where = std::string(method) + " " + std::string(pattern);
  if (method.empty()) throw std::invalid_argument("route " + where + ": empty method");
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route " + where + ": the path must begin with '/'");
  }
  Route route;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  route.chain = std::move(chain);
  route.max_body = max_body;
  route.prefix = route.pattern;
  for (std::size_t start = 1; start <= pattern.size();) {
    const auto end = std::min(pattern.find('/', start), pattern.size());
    const std::string_view segment = pattern.substr(start, end - start);
    if (!segment.empty() && segment.front() == ':') {
      throw std::invalid_argument("route " + where + ": named parameters are not supported");
    }
    if (segment.find('*') != std::string_view::npos) {
      if (segment.front() != '*' || segment.size() < 2 || end != pattern.size()) {
        throw std::invalid_argument("route " + where +
                                    ": a catch-all must be a named last segment (\"*name\")");
      }
      route.prefix = std::string(pattern.substr(0, start));
      route.catch_all = std::string(segment.substr(1));
    }
    start = end + 1;
  }

  Table& table = tables_[route.method];
  const bool duplicate =
      route.catch_all.empty()
          ? table.exact.contains(route.prefix)
          : std::any_of(table.catch_alls.begin(), table.catch_alls.end(),
                        [&](const Route* r) { return r->prefix == route.prefix; });
  if (duplicate) throw std::invalid_argument("route " + where + ": already registered");

  const Route& stored = routes_.emplace_back(std::move(route));
  if (stored.catch_all.empty()) {
    table.exact.emplace(stored.prefix, &stored);
  } else {
    table.catch_alls.push_back(&stored);
    std::stable_sort(
        table.catch_alls.begin(), table.catch_alls.end(),
        [](const Route* a, const Route* b) { return a->prefix.size() > b->prefix.size(); });
  }
  return stored;
}

std::optional<RouteMatch> Router::Find(std::string_view method, std::string_view path) const {
  const auto t = tables_.find(method);
  if (t == tables_.end()) return std::nullopt;
  const Table& table = t->second;
  if (const auto e = table.exact.find(path); e != table.exact.end()) {
    return RouteMatch{e->second, {}};
  }
  for (const Route* r : table.catch_alls) {
    if (path.starts_with(r->prefix)) {
      // The value keeps the slash that ends the prefix.
      return RouteMatch{r, {Param{r->catch_all, std::string(path.substr(r->prefix.size() - 1))}}};
    }
  }
  return std::nullopt;
}

std::optional<std::string> Router::TrailingSlashRedirect(std::string_view method,
                                                         std::string_view path) const {
  if (path.empty() || path == "/") return std::nullopt;
  std::string other(path);
  if (other.back() == '/') {
    other.pop_back();
    if (other.empty()) return std::nullopt;
  } else {
    other += '/';
  }
  if (Find(method, other)) return other;
  return std::nullopt;
}

}  // namespace corvale::http
