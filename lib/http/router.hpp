// Router: the route tables, one per method. A pattern is a path of static segments, and either
// parameter segments ":name", each matching one non-empty segment of the path
// ("/domains/:domain" matches "/domains/example.com" with domain "example.com"), or a last
// catch-all segment "*name", which matches the rest of the path including its leading slash
// ("/assets/*filepath" matches "/assets/css/a.css" with filepath "/css/a.css").
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/context.hpp"

namespace corvale::http {

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Handler> chain;  // middleware first, the route's handler last
  std::string prefix;          // the static part (the whole pattern when there is no catch-all)
  std::string catch_all;       // the catch-all's name; empty when there is none
  std::vector<std::string> segments;  // with parameters: the segments, ":name" for each one
  std::uint64_t max_body = 0;         // the largest body the handler reads; 0: it reads none
};

struct RouteMatch {
  const Route* route = nullptr;
  std::vector<Param> params;
};

class Router {
 public:
  // Adds a route. Throws std::invalid_argument for a pattern that does not begin with "/", has a
  // catch-all that is not its last segment or has no name, a parameter without a name, both
  // parameters and a catch-all, or that the method already has (routes that differ only in the
  // names of their parameters are the same). Routes keep their address for the router's life.
  // `max_body` is the largest request body the route's handler reads (0: none).
  const Route& Add(std::string_view method, std::string_view pattern, std::vector<Handler> chain,
                   std::uint64_t max_body = 0);

  // The route of `method` that matches the decoded `path`: an exact static route first, then a
  // route with parameters (where several match, the one whose first differing segment is static),
  // else the catch-all route with the longest prefix of the path.
  std::optional<RouteMatch> Find(std::string_view method, std::string_view path) const;

  // The path to redirect to when `path` does not match but the path with one trailing slash
  // added or removed matches a route of the same method. Never for "/" or an empty path.
  std::optional<std::string> TrailingSlashRedirect(std::string_view method,
                                                   std::string_view path) const;

  // The routes in the order they were added.
  const std::deque<Route>& routes() const { return routes_; }

 private:
  struct Table {
    std::map<std::string, const Route*, std::less<>> exact;
    std::vector<const Route*> with_params;  // the most static first
    std::vector<const Route*> catch_alls;   // longest prefix first
  };

  std::deque<Route> routes_;
  std::map<std::string, Table, std::less<>> tables_;
};

}  // namespace corvale::http
