/*
 * Registers routes by method and pattern and finds the one that serves a path. Add checks a
 * pattern, refuses duplicates, stores the route in routes_ and files a pointer to it in one of the
 * method's three tables: exact paths, patterns with parameters, or catch-alls. The last two are
 * kept sorted with the more specific route first, so Find, which tries the tables in that order,
 * can return the first match. The pointers need routes_ to keep its elements in place as it grows,
 * and nothing here locks, so Add must not overlap a lookup.
 */
#include "lib/http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace corvale::http {
namespace {

// The segments of a path between its slashes ("/a/b" gives "a", "b"; "/a/" gives "a", "").
std::vector<std::string_view> Segments(std::string_view path) {
  // The views point into the caller's path and must not outlive it.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsParam(std::string_view segment) { return segment.starts_with(':'); }

// Which of two routes with parameters goes first: at the first segment where one is static and
// the other a parameter, the static one. Routes of different lengths never match the same path;
// the shorter goes first, so that the order stays a strict weak one for the sort.
bool MoreStatic(const Route* a, const Route* b) {
  if (a->segments.size() != b->segments.size()) return a->segments.size() < b->segments.size();
  for (std::size_t i = 0; i < a->segments.size(); ++i) {
    const bool pa = IsParam(a->segments[i]), pb = IsParam(b->segments[i]);
    // "/a/:x" goes before "/:x/b", so "/a/b", which fits both, takes the first.
    if (pa != pb) return !pa;
  }
  return false;
}

// The same shape: the same static segments in the same places, parameters in the same places.
bool SameShape(const Route& a, const Route& b) {
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const bool pa = IsParam(a.segments[i]), pb = IsParam(b.segments[i]);
    // Parameter names do not count: "/u/:id" and "/u/:name" match the same paths, so Add refuses
    // the second.
    if (pa != pb || (!pa && a.segments[i] != b.segments[i])) return false;
  }
  return true;
}

}  // namespace

const Route& Router::Add(std::string_view method, std::string_view pattern,
                         std::vector<Handler> chain, std::uint64_t max_body) {
  const std::string where = std::string(method) + " " + std::string(pattern);
  if (method.empty()) throw std::invalid_argument("route " + where + ": empty method");
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route " + where + ": the path must begin with '/'");
  }
  Route route;
  bool has_params = false;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  route.chain = std::move(chain);
  route.max_body = max_body;
  route.prefix = route.pattern;
  // start may equal the size, as after the last slash of "/a/", which gives a final empty segment;
  // end + 1 then ends the loop.
  for (std::size_t start = 1; start <= pattern.size();) {
    const auto end = std::min(pattern.find('/', start), pattern.size());
    const std::string_view segment = pattern.substr(start, end - start);
    if (IsParam(segment)) {
      if (segment.size() < 2 || segment.find_first_of(":*", 1) != std::string_view::npos) {
        throw std::invalid_argument("route " + where +
                                    ": a parameter must be a named segment (\":name\")");
      }
      has_params = true;
    }
    if (segment.find('*') != std::string_view::npos) {
      // With '*' found, the segment is not empty, so front() is valid.
      if (segment.front() != '*' || segment.size() < 2 || end != pattern.size()) {
        throw std::invalid_argument("route " + where +
                                    ": a catch-all must be a named last segment (\"*name\")");
      }
      route.prefix = std::string(pattern.substr(0, start));
      route.catch_all = std::string(segment.substr(1));
    }
    start = end + 1;
  }

  if (has_params) {
    if (!route.catch_all.empty()) {
      throw std::invalid_argument("route " + where +
                                  ": parameters and a catch-all do not go together");
    }
    for (const std::string_view segment : Segments(route.pattern)) {
      route.segments.emplace_back(segment);
    }
  }

  // Creates the table on a method's first route. The duplicate checks come before the route is
  // stored, so a refused one can never match.
  Table& table = tables_[route.method];
  bool duplicate = false;
  if (has_params) {
    duplicate = std::any_of(table.with_params.begin(), table.with_params.end(),
                            [&](const Route* r) { return SameShape(*r, route); });
  } else if (route.catch_all.empty()) {
    duplicate = table.exact.contains(route.prefix);
  } else {
    duplicate = std::any_of(table.catch_alls.begin(), table.catch_alls.end(),
                            [&](const Route* r) { return r->prefix == route.prefix; });
  }
  if (duplicate) throw std::invalid_argument("route " + where + ": already registered");

  // From here on use stored, not route: route has been moved from, and the tables need an address
  // that lasts.
  const Route& stored = routes_.emplace_back(std::move(route));
  if (has_params) {
    table.with_params.push_back(&stored);
    std::stable_sort(table.with_params.begin(), table.with_params.end(), MoreStatic);
  } else if (stored.catch_all.empty()) {
    table.exact.emplace(stored.prefix, &stored);
  } else {
    table.catch_alls.push_back(&stored);
    // Longest prefix first, so "/a/b/" is tried before "/a/", which also fits its paths.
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
  if (!table.with_params.empty() && path.starts_with('/')) {
    const std::vector<std::string_view> got = Segments(path);
    for (const Route* r : table.with_params) {
      // Equal lengths also make segments[i] valid in the loop below.
      if (r->segments.size() != got.size()) continue;
      std::vector<Param> params;
      bool ok = true;
      for (std::size_t i = 0; i < got.size() && ok; ++i) {
        const std::string& want = r->segments[i];
        if (IsParam(want)) {
          // A parameter needs at least one character: "/u/" does not match "/u/:id".
          ok = !got[i].empty();
          if (ok) params.push_back(Param{want.substr(1), std::string(got[i])});
        } else {
          ok = want == got[i];
        }
      }
      if (ok) return RouteMatch{r, std::move(params)};
    }
  }
  for (const Route* r : table.catch_alls) {
    // For the prefix "/static/" (8 characters) and the path "/static/a.js", substr(7) gives
    // "/a.js".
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
  // The path itself is not looked up, so a caller has to try Find on it first. For "/a/" this
  // looks up "/a".
  if (Find(method, other)) return other;
  return std::nullopt;
}

}  // namespace corvale::http
