// Reading a management request: its JSON body or form, its query parameters, the page size and
// cursor of a list, and the actor for a page or an API call, each failing as the answer should.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "lib/http/context.hpp"
#include "lib/http/form.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/input.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// Whether the request's Content-Type, without its parameters, is `type` (compared without
// regard to case).
bool BodyTypeIs(const http::Context& c, std::string_view type);

// The JSON body of an API request as an Input: 415 unless it is "application/json", 400 when
// it is not a JSON object or nests deeper than kMaxJsonDepth (ui/manage/bounded_json.hpp).
std::expected<Input, Failure> JsonInput(const http::Context& c);

// The query parameters (400 for malformed escapes).
std::expected<http::Values, Failure> Query(const http::Context& c);
// The form of a page's POST (400 for malformed escapes).
std::expected<http::Values, Failure> Form(const http::Context& c);

// `?limit=` of a list: 1 to `most`, `fallback` when absent; 400 otherwise.
std::expected<std::size_t, Failure> Limit(const http::Values& query, std::size_t fallback,
                                          std::size_t most);

// Where a page of a list starts and how many records it holds: after a cursor (`after`, a page's
// `next`), before one (`before`, a page's `previous`), or at the first record from a text in the
// list's order (`from`, a jump by prefix), `limit` records.
struct Paging {
  std::string after, before, from;
  std::size_t limit = 50;
};
// The paging of a page: `limit` one of 25, 50, 100 and 500 (50 when absent), 400 otherwise.
std::expected<Paging, Failure> PagePaging(const http::Values& query);
// The paging of an API list: `limit` 1 to 500 (100 when absent), 400 otherwise.
std::expected<Paging, Failure> ApiPaging(const http::Values& query);

// How many records a list holds: `count`, or more than that when `more` (a search counts at
// most kSearchCountBound + 1 records).
struct ListTotal {
  std::int64_t count = 0;
  bool more = false;
};
inline constexpr std::int64_t kSearchCountBound = 1000;

// Appends the paging fields of an API list to its JSON text `out` (which ends after its
// "items"): `next` and `previous` (cursors, or null), `total` and `total_more` (the total is a
// lower bound: more records than it).
void AppendPaging(std::string& out, std::string_view next, std::string_view previous,
                  const ListTotal& total);

// The actor of a page request; for a POST, the form's `csrf` field is its token.
std::expected<Actor, Failure> PageActor(http::Context& c, App& app, const http::Values* form);
// The actor of an API request.
std::expected<Actor, Failure> ApiActor(http::Context& c, App& app);

}  // namespace corvale::ui::manage
